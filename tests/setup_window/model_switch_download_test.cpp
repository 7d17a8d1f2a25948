// The setup window's downloads against real transfers from a loopback hub: picking another model
// while the window's download of the previous pick runs pauses that transfer and keeps its partial
// files, so picking back goes on from there; a download the user resumed elsewhere is never stopped
// by a pick. A download of another model running beside the window's own leaves the window's status
// and Next alone.

#include "setup_window/LoopbackModelHub.h"
#include "setup_window/WindowFixture.h"

#include "core/AppLogger.h"
#include "support/XTestInput.h"
#include "ui/menubar/OnboardingView.h"
#include "ui/menubar/SpeechModelStep.h"

#include <QGuiApplication>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>

#include <fstream>
#include <sstream>

namespace talvora::test {
namespace {

namespace fs = std::filesystem;

const std::string first = "mlx-community/Qwen3-ASR-0.6B-8bit";
const std::string second = "mlx-community/Qwen3-ASR-0.6B-4bit";
const std::string large = "mlx-community/Qwen3-ASR-1.7B-8bit";

class WizardDownloadSwitch : public WindowTest {
protected:
    LoopbackModelHub hub;

    fs::path folderOf(const std::string& repo) {
        ModelManager m;
        return *m.downloadFolder(repo);
    }
    bool hasFiles(const fs::path& folder) {
        std::error_code ec;
        return fs::exists(folder, ec) && !fs::is_empty(folder, ec);
    }
    qint64 folderBytes(const fs::path& folder) {
        std::error_code ec;
        qint64 n = 0;
        for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
             it.increment(ec))
            if (it->is_regular_file(ec)) n += static_cast<qint64>(it->file_size(ec));
        return n;
    }
    bool downloadUnderWay(const std::string& key, const std::string& repo) {
        auto t = app->downloadTask(key);
        return t && t->progress > 0.01 && hasFiles(folderOf(repo));
    }
    // Listed as paused, the way the Models tab shows it.
    bool pausedListed(const std::string& key) {
        for (const auto& t : app->downloadTasks())
            if (t.model == key && !t.active && t.phase == "paused") return true;
        return false;
    }
    // Opens the model popover with the pointer and clicks the model's row.
    void pick(XTestInput& input, ui::OnboardingView& view, const char* key) {
        auto* step = view.modelStep();
        input.click(step->pickerButton());
        ASSERT_TRUE(waitUntil([&] { return step->showModelPicker(); }));
        QPushButton* row = nullptr;
        for (auto* r : step->picker()->rows())
            if (r->objectName() == key) row = r;
        ASSERT_TRUE(row);
        ASSERT_TRUE(waitUntil([&] { return row->isVisible(); }));
        input.click(row);
        ASSERT_TRUE(waitUntil([&] { return view.selectedModelKey() == key; })) << key;
    }
    std::string log() {
        AppLogger::shared().flush();
        std::ifstream in(AppLogger::shared().logURL());
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // Runs the loop with the controller's progress poll (on the test's clock) ticking.
    bool waitWithPolling(const std::function<bool()>& done, double seconds) {
        return waitUntil(
            [&] {
                clock.advance(0.3);
                return done();
            },
            seconds);
    }
};

TEST_F(WizardDownloadSwitch, PickingAnotherModelPausesThePreviousPickAndKeepsItsFiles) {
    TALVORA_REQUIRE(x11);
    if (QGuiApplication::platformName() != "xcb") GTEST_SKIP() << "needs the harness's display, not offscreen";
    XTestInput input;
    ASSERT_TRUE(input.ok());
    // Both trickle (about 15 MB at 400 kB/s), so each is still running when the user picks again.
    hub.addRepo(first, LoopbackModelHub::tinyModel("tiny-q8"), 8192, 20);
    hub.addRepo(large, LoopbackModelHub::tinyModel("tiny-q8"), 8192, 20);
    modelHub = QUrl(hub.baseUrl());
    makeApp(false);
    ui::OnboardingView view(*app, *permissions, [](const QString&) {});
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    ASSERT_TRUE(placedForPointer(&view));
    auto* step = view.modelStep();

    // The window's own download of the chosen model is under way and has written something.
    ASSERT_TRUE(waitWithPolling([&] { return downloadUnderWay("0.6B-8bit", first); }, 30)) << log();

    // The user picks the 1.7B model: the 0.6B download is paused with its files, the 1.7B one starts.
    ASSERT_NO_FATAL_FAILURE(pick(input, view, "1.7B-8bit"));
    ASSERT_TRUE(waitWithPolling([&] { return downloadUnderWay("1.7B-8bit", large); }, 30)) << log();
    EXPECT_TRUE(pausedListed("0.6B-8bit"));
    EXPECT_TRUE(hasFiles(folderOf(first))) << "the earlier pick's partial files were removed";
    screenshot(view, "setup-pick-pauses-earlier-download");

    // And back to 0.6B: the 1.7B download is paused in its turn and keeps its gigabytes' worth; the
    // 0.6B one goes on from where it stopped and completes.
    const qint64 firstBytes = folderBytes(folderOf(first));
    ASSERT_NO_FATAL_FAILURE(pick(input, view, "0.6B-8bit"));
    ASSERT_TRUE(waitWithPolling([&] { return ui::modelCached(*app, "0.6B-8bit") && !app->downloadTask("0.6B-8bit"); },
                                60))
        << log();
    EXPECT_TRUE(pausedListed("1.7B-8bit")) << "the Models tab shows it paused";
    EXPECT_TRUE(hasFiles(folderOf(large))) << "the 1.7B partial files were removed";
    EXPECT_FALSE(app->downloadTask("1.7B-8bit"));
    EXPECT_GT(firstBytes, 0);
    EXPECT_EQ(log().find("download of 0.6B-8bit cancelled"), std::string::npos);
    EXPECT_EQ(log().find("download of 1.7B-8bit cancelled"), std::string::npos);
    EXPECT_TRUE(step->downloadedRow()->isVisible());
    EXPECT_TRUE(view.nextButton()->isEnabled());
    screenshot(view, "setup-pick-back-resumed");
}

// Once the window is closed, the download it had asked for is the user's: a download resumed from
// the Models tab is left alone by a pick in the reopened window.
TEST_F(WizardDownloadSwitch, APickNeverStopsADownloadTheUserResumedElsewhere) {
    TALVORA_REQUIRE(x11);
    if (QGuiApplication::platformName() != "xcb") GTEST_SKIP() << "needs the harness's display, not offscreen";
    XTestInput input;
    ASSERT_TRUE(input.ok());
    hub.addRepo(first, LoopbackModelHub::tinyModel("tiny-q8"), 8192, 20);
    hub.addRepo(second, LoopbackModelHub::tinyModel("tiny-q4"), 8192, 20);
    modelHub = QUrl(hub.baseUrl());
    makeApp(false);
    ui::OnboardingView view(*app, *permissions, [](const QString&) {});
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    ASSERT_TRUE(waitWithPolling([&] { return downloadUnderWay("0.6B-8bit", first); }, 30)) << log();
    view.close();

    // In the Models tab the user pauses that download and resumes it.
    app->pauseModelDownload("0.6B-8bit");
    ASSERT_TRUE(waitWithPolling([&] { return pausedListed("0.6B-8bit"); }, 10));
    app->downloadModel("0.6B-8bit", false);
    ASSERT_TRUE(waitWithPolling([&] { return app->downloadTask("0.6B-8bit").has_value(); }, 10));

    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    ASSERT_TRUE(placedForPointer(&view));
    ASSERT_NO_FATAL_FAILURE(pick(input, view, "0.6B-4bit"));
    waitWithPolling([] { return false; }, 1.0);
    EXPECT_TRUE(app->downloadTask("0.6B-8bit")) << "the pick stopped the user's download";
    EXPECT_FALSE(pausedListed("0.6B-8bit"));
    EXPECT_TRUE(app->downloadTask("0.6B-4bit")) << "the new pick is downloaded";
    screenshot(view, "setup-pick-beside-users-download");
}

TEST_F(WizardDownloadSwitch, ADownloadOfAnotherModelBesideTheWindowsOwnLeavesItsStatusAndNextAlone) {
    TALVORA_REQUIRE(x11);
    XTestInput input;
    ASSERT_TRUE(input.ok());
    // The window's model takes a few seconds; the other one comes at once, ends first, and ticks
    // its progress meanwhile.
    hub.addRepo(first, LoopbackModelHub::tinyModel("tiny-q4"), 65536, 30);
    const std::string other = "mlx-community/Qwen3-ASR-1.7B-8bit";
    hub.addRepo(other, LoopbackModelHub::tinyModel("tiny-q4"), 262144, 10);
    modelHub = QUrl(hub.baseUrl());
    makeApp(false);
    ui::OnboardingView view(*app, *permissions, [](const QString&) {});
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    ASSERT_TRUE(waitWithPolling([&] { return app->downloadTask("0.6B-8bit").has_value(); }, 10));

    // Whatever the list of downloads does, while its own model is not cached the window shows that
    // model's progress and keeps Next disabled.
    auto* step = view.modelStep();
    int updates = 0;
    std::vector<std::string> wrong;
    QObject::connect(app.get(), &AppState::downloadTasksChanged, &view, [&] {
        ++updates;
        if (ui::modelCached(*app, "0.6B-8bit")) return;
        if (!step->progressBar()->isVisibleTo(&view) || step->downloadButton()->isVisibleTo(&view))
            wrong.push_back("status at update " + std::to_string(updates));
        if (view.nextButton()->isEnabled()) wrong.push_back("Next at update " + std::to_string(updates));
    });
    app->downloadModel("1.7B-8bit", false);
    ASSERT_TRUE(waitWithPolling([&] { return ui::modelCached(*app, "1.7B-8bit"); }, 30)) << log();
    EXPECT_TRUE(app->downloadTask("0.6B-8bit").has_value()) << "the window's download still runs";
    EXPECT_TRUE(app->downloadActive());
    EXPECT_TRUE(step->progressBar()->isVisible());
    screenshot(view, "setup-download-beside-another");
    ASSERT_TRUE(
        waitWithPolling([&] { return ui::modelCached(*app, "0.6B-8bit") && !app->downloadTask("0.6B-8bit"); }, 60))
        << log();
    EXPECT_TRUE(wrong.empty()) << wrong.front() << " of " << updates;
    EXPECT_TRUE(app->downloadTasks().empty());
    EXPECT_FALSE(app->downloadActive());

    ASSERT_TRUE(waitUntil([&] { return view.nextButton()->isEnabled(); }));
    EXPECT_TRUE(step->downloadedRow()->isVisible());
    input.click(view.nextButton());
    EXPECT_TRUE(waitUntil([&] { return view.currentStep() == 2; })) << "Next takes the user's click";
}

} // namespace
} // namespace talvora::test
