// The setup window's downloads against real transfers from a loopback hub: picking another model
// while the window's download of the previous pick runs stops that transfer and removes its partial
// files; only the new pick's download completes. A download of another model running beside the
// window's own leaves the window's status and Next alone.

#include "setup_window/LoopbackModelHub.h"
#include "setup_window/WindowFixture.h"

#include "core/AppLogger.h"
#include "support/XTestInput.h"
#include "ui/menubar/OnboardingView.h"
#include "ui/menubar/SpeechModelStep.h"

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

TEST_F(WizardDownloadSwitch, PickingAnotherModelStopsThePreviousPicksTransferAndRemovesItsFiles) {
    // The first model trickles (about 15 MB at 400 kB/s), so it is still running when the user picks again.
    hub.addRepo(first, LoopbackModelHub::tinyModel("tiny-q8"), 8192, 20);
    hub.addRepo(second, LoopbackModelHub::tinyModel("tiny-q4"));
    modelHub = QUrl(hub.baseUrl());
    makeApp(false);
    ui::OnboardingView view(*app, *permissions, [](const QString&) {});
    view.setQuitApplication([] {});
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));

    // The window's own download of the chosen model is under way and has written something.
    ASSERT_TRUE(waitWithPolling(
        [&] {
            auto t = app->downloadTask("0.6B-8bit");
            return t && t->progress > 0.01 && hasFiles(folderOf(first));
        },
        30))
        << log();
    EXPECT_TRUE(view.modelStep()->progressBar()->isVisible());

    // The user picks the 4-bit model in the popover.
    QTest::mouseClick(view.modelStep()->pickerButton(), Qt::LeftButton);
    ASSERT_TRUE(view.modelStep()->showModelPicker());
    QPushButton* row = nullptr;
    for (auto* r : view.modelStep()->picker()->rows())
        if (r->objectName() == "0.6B-4bit") row = r;
    ASSERT_TRUE(row);
    QTest::mouseClick(row, Qt::LeftButton);
    ASSERT_EQ(view.selectedModelKey(), "0.6B-4bit");

    ASSERT_TRUE(waitWithPolling([&] { return ui::modelCached(*app, "0.6B-4bit") && app->downloadTasks().empty(); }, 60))
        << log();
    EXPECT_TRUE(view.modelStep()->downloadedRow()->isVisible());
    EXPECT_TRUE(view.nextButton()->isEnabled());

    // The first transfer stopped for good: its files are gone, it is not cached, and nothing more of it
    // is asked of the hub.
    EXPECT_FALSE(fs::exists(folderOf(first))) << "partial files of the earlier pick stayed";
    EXPECT_FALSE(ui::modelCached(*app, "0.6B-8bit"));
    EXPECT_NE(log().find("download of 0.6B-8bit cancelled, partial files removed"), std::string::npos);
    const int requestsOfFirst = hub.contentRequests(first);
    waitWithPolling([] { return false; }, 1.0);
    EXPECT_EQ(hub.contentRequests(first), requestsOfFirst);
    EXPECT_FALSE(app->downloadTask("0.6B-8bit"));
    EXPECT_TRUE(hasFiles(folderOf(second)));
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
    view.setQuitApplication([] {});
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
