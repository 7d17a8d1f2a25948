// The Models tab against the controller with the real downloader and a loopback model hub: the
// rows' order and states, a download with its progress moving, pause and resume (also across a
// restart), cancel and the deletion of a cache.

#include "models/FakeModelHub.h"
#include "settings_window/SettingsWindowFixture.h"
#include "support/XTestInput.h"
#include "ui/settings/ModelsSettingsTab.h"
#include "ui/widgets/TextStyles.h"

#include <QGuiApplication>
#include <QLabel>
#include <QMenu>
#include <QProgressBar>
#include <QScrollArea>
#include <QScrollBar>
#include <QTabWidget>
#include <QTest>
#include <QTimer>
#include <QToolButton>

#include <cstdlib>
#include <fstream>

namespace talvora::test {
namespace {

namespace fs = std::filesystem;

// The model the loopback hub serves. Its row's subtitle starts with "1.7B 8bit".
const std::string otherKey = "1.7B-8bit";
const std::string otherRepo = "mlx-community/Qwen3-ASR-1.7B-8bit";
// The paused tests also require the kept partial file to be smaller than this.
constexpr int weightBytes = 400000; // about two seconds at the hub's trickle

// Before each test, the hub serves otherRepo, a model is installed, the app reaches a ready
// engine, and the settings window shows the Models tab.
class ModelsTab : public SettingsWindow {
protected:
    std::unique_ptr<FakeModelHub> hub;
    ModelsSettingsTab* tab = nullptr;

    // The hub must exist before startAppAndTab, because its base URL goes into the app's services.
    // config.json is served whole. The weights trickle, so a download can be watched in progress
    // and paused partway. installModel runs before the app is built, so the cache is already there
    // when the app first reads it.
    void SetUp() override {
        SettingsWindow::SetUp();
        hub = std::make_unique<FakeModelHub>(otherRepo);
        hub->setFile("config.json", {QByteArray(100, 'c')});
        hub->setFile("model.safetensors", {QByteArray(weightBytes, 'w'), FakeModelHub::Mode::trickle});
        installModel();
        startAppAndTab();
    }
    // Kept apart from SetUp so the restart test can build a fresh app and view over the same hub
    // and files. Its ASSERT only returns from this helper, which is why callers wrap it in
    // ASSERT_NO_FATAL_FAILURE.
    void startAppAndTab() {
        auto s = services();
        s.modelHubBase = QUrl(hub->baseUrl());
        app = std::make_unique<AppState>(*history, true, s);
        ASSERT_TRUE(waitUntil([&] { return app->engineState() == EngineState::ready; }));
        makeView();
        // Index 3 is the tab that modelsTab returns.
        view->tabs()->setCurrentIndex(3);
        tab = view->modelsTab();
    }
    // Shows the window where the pointer can reach it, once the window manager has placed it.
    void placeForPointer() { ASSERT_TRUE(placedForPointer(view.get())); }
    // Opens a model's actions menu with the pointer and clicks one of its entries.
    void clickEntry(XTestInput& input, const std::string& key, const QString& title) {
        // Climbs the parents to any scroll area and scrolls the row into view, so the pointer can
        // reach its button. The short spin lets the scroll take effect first.
        for (QWidget* w = tab; w; w = w->parentWidget())
            if (auto* area = qobject_cast<QScrollArea*>(w)) area->ensureWidgetVisible(tab->row(key));
        spinFor(0.05);
        QToolButton* button = tab->row(key)->actionsButton();
        QMenu* menu = button->menu();
        // The menu runs a loop of its own from the button's press: its entry is clicked from there.
        bool clicked = false, found = false;
        // Clicking the button blocks inside the menu's own event loop, so this callback runs from
        // timers fired in that loop. It re-arms itself every 20 ms until the menu shows. It clicks
        // each enabled action with the wanted title, then hides the menu if it is still open, so
        // the loop also ends when nothing matched. It sets clicked last.
        std::function<void()> whenOpen = [&] {
            if (!menu->isVisible()) {
                QTimer::singleShot(20, whenOpen);
                return;
            }
            spinFor(0.1);
            for (QAction* a : menu->actions()) {
                if (a->text() != title || !a->isEnabled()) continue;
                found = true;
                input.click(menu, menu->actionGeometry(a).center());
            }
            if (menu->isVisible()) menu->hide();
            clicked = true;
        };
        // Armed before the click, because the click does not return until the menu closes.
        QTimer::singleShot(20, whenOpen);
        input.click(button);
        // Both conditions are needed: the callback ran, and the menu's loop has ended.
        ASSERT_TRUE(waitUntil([&] { return clicked && !menu->isVisible(); })) << "the menu opens on the click";
        EXPECT_TRUE(found) << "no enabled entry " << title.toStdString() << " in "
                           << entries(key).join(", ").toStdString() << " (" << status(key).toStdString() << ")";
    }

    // The same path holds the partial and the finished weights file, so its size climbs to
    // weightBytes as the download completes.
    fs::path partial() { return *ModelManager().downloadFolder(otherRepo) / "model.safetensors"; }
    // Yields 0 instead of throwing when the file is absent. This lets it be polled before a
    // download starts and after a cancel.
    std::uintmax_t partialSize() {
        std::error_code ec;
        auto n = fs::file_size(partial(), ec);
        return ec ? 0 : n;
    }
    // The subtitle joins the model's label and its status with " · ", for example "1.7B 8bit · Not
    // Downloaded ...".
    QString status(const std::string& key) { return tab->row(key)->subtitle()->text(); }
    // Separators are skipped, so comparisons list entry titles only.
    QStringList entries(const std::string& key) {
        QStringList titles;
        for (QAction* a : tab->actionsMenu(key).actions())
            if (!a->isSeparator()) titles << a->text();
        return titles;
    }
    // Triggers the action directly, with no pointer, so it runs on any platform. Only the first
    // entry with the title is triggered. A missing title is recorded as a failure without stopping
    // the test.
    void choose(const std::string& key, const QString& title) {
        for (QAction* a : tab->actionsMenu(key).actions())
            if (a->text() == title) return a->trigger();
        ADD_FAILURE() << "no entry " << title.toStdString();
    }
    // The download poll runs on the manual clock: move it while the event loop turns.
    bool advanceUntil(const std::function<bool()>& done, double maxSeconds = 30.0) {
        return talvora::test::advanceClockUntil(clock, done, 0.05, maxSeconds);
    }
};

// Nine other models sit in the group, which stays hidden until the toggle is clicked.
TEST_F(ModelsTab, ListsTheCurrentModelFirstAndTheOthersInTheCollapsedGroup) {
    EXPECT_EQ(tab->activeKeys(), std::vector<std::string>{AppState::baselineModelKey});
    EXPECT_EQ(tab->otherKeys().size(), 9u);
    EXPECT_FALSE(tab->showAllModels());
    EXPECT_FALSE(tab->otherRowsBox()->isVisibleTo(tab));
    tab->allModelsToggle()->click();
    EXPECT_TRUE(tab->otherRowsBox()->isVisibleTo(tab));

    auto* current = tab->row(AppState::baselineModelKey);
    EXPECT_TRUE(status(AppState::baselineModelKey).startsWith("0.6B 8bit · Cached "));
    EXPECT_EQ(current->badges()->text(), "Active");
    EXPECT_EQ(entries(AppState::baselineModelKey), QStringList{"Already Active Model"});
    // The current model's single entry is shown but disabled.
    EXPECT_FALSE(tab->actionsMenu(AppState::baselineModelKey).actions()[0]->isEnabled());
    EXPECT_EQ(current->actionsButton()->accessibleName(), "Model Actions");
    EXPECT_TRUE(status(otherKey).startsWith("1.7B 8bit · Not Downloaded "));
    EXPECT_EQ(entries(otherKey), (QStringList{"Use This Model", "Download"}));
}

TEST_F(ModelsTab, DownloadShowsMovingProgressPauseKeepsFilesAndResumesThem) {
    tab->allModelsToggle()->click();
    choose(otherKey, "Download");
    // Waits for bytes on disk and a visible download line before reading a first value. The
    // strictly greater check that follows then proves the bar moves.
    ASSERT_TRUE(
        advanceUntil([&] { return partialSize() > 0 && tab->row(otherKey)->downloadLine()->isVisibleTo(tab); }));
    const int firstValue = tab->row(otherKey)->progressBar()->value();
    ASSERT_TRUE(advanceUntil([&] { return tab->row(otherKey)->progressBar()->value() > firstValue; }));
    EXPECT_TRUE(status(otherKey).startsWith("1.7B 8bit · Downloading ")) << status(otherKey).toStdString();
    EXPECT_EQ(tab->row(otherKey)->phaseLabel()->text(), "downloading");
    EXPECT_EQ(entries(otherKey), (QStringList{"Use This Model", "Pause Download", "Cancel Download"}));
    for (QWidget* w = tab; w; w = w->parentWidget())
        if (auto* area = qobject_cast<QScrollArea*>(w)) area->ensureWidgetVisible(tab->row(otherKey));
    spinFor(0.02);
    screenshot(view.get(), "tab-models-downloading");

    choose(otherKey, "Pause Download");
    ASSERT_TRUE(waitLogged("download of 1.7B-8bit paused, partial files kept"));
    const auto kept = partialSize();
    EXPECT_GT(kept, 0u);
    // Strictly between zero and the full size: the pause stopped the transfer partway.
    EXPECT_LT(kept, std::uintmax_t(weightBytes));
    EXPECT_TRUE(status(otherKey).contains("Paused ")) << status(otherKey).toStdString();
    EXPECT_FALSE(tab->row(otherKey)->downloadLine()->isVisibleTo(tab));
    EXPECT_EQ(entries(otherKey), (QStringList{"Use This Model", "Download", "Cancel Download"}));
    advance(1.0); // the stopped transfer writes nothing more
    EXPECT_EQ(partialSize(), kept);

    // Clears the log of requests, so only those of the resumed download are inspected.
    hub->clearRequests();
    choose(otherKey, "Download");
    ASSERT_TRUE(advanceUntil([&] { return status(otherKey).contains("Cached"); }));
    bool resumed = false;
    // A resume counts only if some request for the weights asks for the bytes from kept onward. If
    // kept is 120000, the header must be "bytes=120000-".
    for (const auto& r : hub->cdnRequests())
        resumed |= r.path.endsWith("model.safetensors") &&
                   r.header("range") == "bytes=" + QByteArray::number(qint64(kept)) + "-";
    EXPECT_TRUE(resumed);
    EXPECT_EQ(partialSize(), std::uintmax_t(weightBytes));
    EXPECT_EQ(app->asrModel(), AppState::baselineModelKey); // downloading does not switch models
    EXPECT_EQ(entries(otherKey), (QStringList{"Use This Model", "Delete Cache"}));
}

// Uses the real pointer, so menus open through their own event loop as they would for a user.
TEST_F(ModelsTab, APausedDownloadIsShownPausedAfterARestartAndResumesFromItsFiles) {
    TALVORA_REQUIRE(x11);
    if (QGuiApplication::platformName() != "xcb") GTEST_SKIP() << "needs the harness's display, not offscreen";
    XTestInput input;
    ASSERT_TRUE(input.ok());
    ASSERT_NO_FATAL_FAILURE(placeForPointer());
    input.click(tab->allModelsToggle());
    ASSERT_TRUE(tab->showAllModels());
    ASSERT_NO_FATAL_FAILURE(clickEntry(input, otherKey, "Download"));
    // Waiting past 65536 bytes lets the pause leave a percentage above zero, which the check below
    // requires.
    ASSERT_TRUE(advanceUntil([&] { return partialSize() > 65536; }));
    ASSERT_NO_FATAL_FAILURE(clickEntry(input, otherKey, "Pause Download"));
    ASSERT_TRUE(waitLogged("download of 1.7B-8bit paused, partial files kept"));
    spinFor(0.05);
    const QString paused = status(otherKey);
    EXPECT_TRUE(paused.startsWith("1.7B 8bit · Paused ")) << paused.toStdString();
    EXPECT_NE(paused, "1.7B 8bit · Paused 0%") << "as far as it got";
    const auto kept = partialSize();
    ASSERT_GT(kept, 0u);
    ASSERT_LT(kept, std::uintmax_t(weightBytes));

    // A new run finds the partial files: the same percentage, and the same entries.
    view.reset();
    // The view goes first, then the app is shut down and destroyed. The next run then has only
    // what is on disk.
    app->shutdown();
    app.reset();
    ASSERT_NO_FATAL_FAILURE(startAppAndTab());
    ASSERT_NO_FATAL_FAILURE(placeForPointer());
    input.click(tab->allModelsToggle());
    // The exact same text, so the percentage is recovered from the kept files.
    EXPECT_EQ(status(otherKey), paused);
    EXPECT_FALSE(tab->row(otherKey)->downloadLine()->isVisibleTo(tab));
    EXPECT_EQ(entries(otherKey), (QStringList{"Use This Model", "Download", "Cancel Download"}));
    // After the restart no task runs and none is known for the model. The paused state is read
    // from the files alone.
    EXPECT_FALSE(app->downloadActive());
    EXPECT_FALSE(app->downloadTask(otherKey));
    for (QWidget* w = tab; w; w = w->parentWidget())
        if (auto* area = qobject_cast<QScrollArea*>(w)) area->ensureWidgetVisible(tab->row(otherKey));
    spinFor(0.05);
    screenshot(view.get(), "tab-models-paused-after-restart");

    hub->clearRequests();
    ASSERT_NO_FATAL_FAILURE(clickEntry(input, otherKey, "Download"));
    ASSERT_TRUE(advanceUntil([&] { return status(otherKey).contains("Cached"); }));
    bool resumed = false;
    for (const auto& r : hub->cdnRequests())
        resumed |= r.path.endsWith("model.safetensors") &&
                   r.header("range") == "bytes=" + QByteArray::number(qint64(kept)) + "-";
    EXPECT_TRUE(resumed) << "the download went on from the kept bytes";
    // Finishing the download clears the paused record.
    EXPECT_FALSE(app->pausedDownload(otherKey));
}

// Runs once cancelling a running download and once cancelling a paused one.
TEST_F(ModelsTab, CancelRemovesThePartialFilesAlsoOfAPausedDownload) {
    tab->allModelsToggle()->click();
    for (bool pausedFirst : {false, true}) {
        // Moves the log start to the current end each round, so the pause line found belongs to
        // this round.
        logStart = fs::file_size(AppLogger::shared().logURL());
        choose(otherKey, "Download");
        ASSERT_TRUE(advanceUntil([&] { return partialSize() > 0; }));
        if (pausedFirst) {
            choose(otherKey, "Pause Download");
            ASSERT_TRUE(waitLogged("paused, partial files kept"));
        }
        choose(otherKey, "Cancel Download");
        // The whole download folder must go, not only the weights file.
        ASSERT_TRUE(waitUntil([&] { return !fs::exists(partial().parent_path()); })) << pausedFirst;
        EXPECT_TRUE(status(otherKey).startsWith("1.7B 8bit · Not Downloaded ")) << status(otherKey).toStdString();
        EXPECT_EQ(entries(otherKey), (QStringList{"Use This Model", "Download"}));
    }
    // A cancel is not reported as a failure.
    EXPECT_FALSE(tab->failureNotice()->isVisibleTo(tab));
}

// Choosing a model that is not cached makes it pending rather than current. Its row moves to the
// front of the other models.
TEST_F(ModelsTab, UsingAModelThatIsNotCachedMakesItPendingUntilItsDownloadEnds) {
    choose(otherKey, "Use This Model");
    ASSERT_TRUE(advanceUntil([&] { return app->pendingASRModel().has_value(); }));
    EXPECT_EQ(tab->otherKeys().front(), otherKey);
    EXPECT_EQ(tab->row(otherKey)->badges()->text(), "Pending");
    // While another model is pending, the current one can be chosen again.
    EXPECT_EQ(entries(AppState::baselineModelKey).front(), "Use This Model");
    // Only when its download ends does the app switch to it, and its row moves to the active
    // group.
    ASSERT_TRUE(advanceUntil([&] { return app->asrModel() == otherKey; }));
    EXPECT_EQ(tab->activeKeys(), std::vector<std::string>{otherKey});
    EXPECT_EQ(tab->row(otherKey)->badges()->text(), "Active");
}

// Replaces the confirmation with a lambda that counts calls and returns answer, so no dialog
// opens.
TEST_F(ModelsTab, DeleteCacheAsksFirstAndShowsAFailure) {
    int asked = 0;
    bool answer = false;
    tab->setConfirm([&](const QString&) {
        ++asked;
        return answer;
    });

    // Only in the model hub's shared cache: not ours to delete, so the row stays cached and the
    // tab says so.
    const std::string savedHome = std::getenv("HOME") ? std::getenv("HOME") : "";
    // Points HOME into the test's root, so the lookup under ~/.cache/huggingface/hub finds the
    // folder built next. It has refs/main naming snapshot "abc", and that snapshot holds the
    // files.
    setenv("HOME", (home.root() / "home").c_str(), 1);
    const fs::path hubFolder = home.root() / "home/.cache/huggingface/hub/models--mlx-community--Qwen3-ASR-1.7B-8bit";
    fs::create_directories(hubFolder / "refs");
    fs::create_directories(hubFolder / "snapshots/abc");
    std::ofstream(hubFolder / "refs/main") << "abc";
    std::ofstream(hubFolder / "snapshots/abc/config.json") << "{}";
    std::ofstream(hubFolder / "snapshots/abc/model.safetensors") << "w";
    // Rereads the cache state, so the row picks up the hub copy as cached.
    app->refreshModelCacheStatusLocal();
    ASSERT_TRUE(status(otherKey).contains("Cached")) << status(otherKey).toStdString();
    answer = true;
    choose(otherKey, "Delete Cache");
    // The app does not delete the shared copy. It shows a notice instead, and the files and the
    // Cached status stay.
    EXPECT_TRUE(waitUntil([&] { return tab->failureNotice()->isVisibleTo(tab); }, 2.0));
    EXPECT_TRUE(status(otherKey).contains("Cached"));
    EXPECT_TRUE(fs::exists(hubFolder / "snapshots/abc/model.safetensors"));
    setenv("HOME", savedHome.c_str(), 1);

    // Our own copy: asked first, kept on "no", removed on "yes".
    installModel(otherRepo);
    app->refreshModelCacheStatusLocal();
    answer = false;
    asked = 0;
    choose(otherKey, "Delete Cache");
    spinFor(0.05);
    // The "no" answer was asked for once, and the folder is kept.
    EXPECT_EQ(asked, 1);
    EXPECT_TRUE(fs::exists(partial().parent_path()));
    answer = true;
    choose(otherKey, "Delete Cache");
    ASSERT_TRUE(waitUntil([&] { return status(otherKey).contains("Not Downloaded"); }));
    EXPECT_FALSE(fs::exists(partial().parent_path()));
    EXPECT_FALSE(tab->failureNotice()->isVisibleTo(tab));
}

TEST_F(ModelsTab, AFailedDownloadIsShownInTheTab) {
    // The hub answers not found for the weights, so the download fails.
    hub->setMode("model.safetensors", FakeModelHub::Mode::notFound);
    choose(otherKey, "Download");
    ASSERT_TRUE(advanceUntil([&] { return tab->failureNotice()->isVisibleTo(tab); }));
    EXPECT_TRUE(tab->failureNotice()->text().startsWith("Download failed: "))
        << tab->failureNotice()->text().toStdString();
    EXPECT_TRUE(status(otherKey).contains("Not Downloaded"));
}

TEST_F(ModelsTab, ARefreshThatFindsNothingChangedKeepsTheRowsAndTheScrollPosition) {
    tab->allModelsToggle()->click();
    QScrollArea* area = nullptr;
    for (QWidget* w = tab; w && !area; w = w->parentWidget()) area = qobject_cast<QScrollArea*>(w);
    ASSERT_TRUE(area);
    spinFor(0.05);
    // Scrolls to the bottom. A value above zero proves there is a position that a rebuild could
    // lose.
    area->verticalScrollBar()->setValue(area->verticalScrollBar()->maximum());
    const int scrolled = area->verticalScrollBar()->value();
    ASSERT_GT(scrolled, 0) << "the rows are taller than the window";
    // Keeps each row's pointer. Getting the same pointers after the refresh shows the rows were
    // reused, not rebuilt.
    std::map<std::string, ModelRow*> rows;
    for (const auto& o : app->modelOptions()) rows[o.key] = tab->row(o.key);
    const QString text = status(otherKey);

    app->refreshModelCacheStatusLocal(); // what showing the window again does
    view->hide();
    view->show();
    spinFor(0.1);
    for (const auto& [key, row] : rows) EXPECT_EQ(tab->row(key), row) << key;
    EXPECT_EQ(area->verticalScrollBar()->value(), scrolled);
    EXPECT_EQ(status(otherKey), text);
}

TEST_F(ModelsTab, AFailedLoadOfTheCurrentModelIsShownAsALoadFailure) {
    // The fake loader fails once for the baseline repo, so the first reinitialize fails and the
    // second succeeds. Its text ends up in parentheses at the end of the notice.
    loader.failuresLeft[baselineRepo] = 1;
    loader.failureText = "unsupported tensor type F8_E4M3";
    app->reinitialize();
    ASSERT_TRUE(advanceUntil([&] { return app->engineState() == EngineState::error; }));
    ASSERT_TRUE(tab->failureNotice()->isVisibleTo(tab));
    EXPECT_EQ(tab->failureNotice()->text().toStdString(),
              "Qwen3-ASR 0.6B 8bit could not be loaded: its files are in a format this version cannot read. "
              "Choose Download in its menu to fetch it again. (unsupported tensor type F8_E4M3)");
    EXPECT_EQ(status(AppState::baselineModelKey), "0.6B 8bit \u00b7 Could not be loaded");
    // The current row keeps "Already Active Model" and adds Download, to fetch the files again.
    EXPECT_EQ(entries(AppState::baselineModelKey), (QStringList{"Already Active Model", "Download"}));
    screenshot(view.get(), "tab-models-load-failed");

    // A load that works again takes the notice away.
    app->reinitialize();
    ASSERT_TRUE(advanceUntil([&] { return app->engineState() == EngineState::ready; }));
    EXPECT_FALSE(tab->failureNotice()->isVisibleTo(tab));
}

// The default model's weights cut to half their size, loaded by the real engine loader; the hub
// serves the whole tiny model under its id.
class DamagedModelTab : public ModelsTab {
protected:
    // Calls SettingsWindow::SetUp directly, skipping ModelsTab::SetUp, because here the hub serves
    // the baseline repo. It serves each file of the tiny fixture model in full. The local copy
    // instead has its weights cut to half and the marker written, so the app takes the cache as
    // complete and tries to load it.
    void SetUp() override {
        SettingsWindow::SetUp();
        const fs::path tiny = fixturesDir() / "asr-tiny" / "models" / "tiny-q8";
        hub = std::make_unique<FakeModelHub>(baselineRepo);
        for (const auto& e : fs::directory_iterator(tiny)) {
            std::ifstream in(e.path(), std::ios::binary);
            hub->setFile(e.path().filename().string(),
                         {QByteArray::fromStdString(std::string(std::istreambuf_iterator<char>(in), {}))});
        }
        const fs::path dir = *ModelManager().downloadFolder(baselineRepo);
        fs::create_directories(dir);
        fs::copy(tiny, dir, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
        // Halving the size leaves offsets pointing past the end, which the test below expects the
        // loader to report as "data offsets outside the file".
        fs::resize_file(dir / "model.safetensors", fs::file_size(dir / "model.safetensors") / 2);
        std::ofstream(dir / ModelManager::markerName).flush();
        auto s = services();
        // Clearing the loader makes the app load through the real engine, so the truncated file
        // really fails.
        s.modelLoader = {}; // the local cache and the CPU engine
        s.modelHubBase = QUrl(hub->baseUrl());
        app = std::make_unique<AppState>(*history, true, s);
        // The real load is given up to 20 s to end in the error state.
        ASSERT_TRUE(waitUntil([&] { return app->engineState() == EngineState::error; }, 20));
        makeView();
        view->tabs()->setCurrentIndex(3);
        tab = view->modelsTab();
    }
};

TEST_F(DamagedModelTab, TheRowShowsTheFailedLoadAndDownloadFromItsMenuFetchesItAgain) {
    TALVORA_REQUIRE(x11);
    if (QGuiApplication::platformName() != "xcb") GTEST_SKIP() << "needs the harness's display, not offscreen";
    XTestInput input;
    ASSERT_TRUE(input.ok());
    placeForPointer();
    const std::string key = AppState::baselineModelKey;
    spinFor(0.1);
    EXPECT_EQ(status(key), "0.6B 8bit \u00b7 Could not be loaded");
    // The failed status is also drawn in the red of the shared text styles.
    EXPECT_EQ(tab->row(key)->subtitle()->palette().color(QPalette::WindowText), ui::red());
    ASSERT_TRUE(tab->failureNotice()->isVisibleTo(tab));
    EXPECT_TRUE(tab->failureNotice()->text().startsWith(
        "Qwen3-ASR 0.6B 8bit could not be loaded: its files are damaged or incomplete. Choose Download in its menu"))
        << tab->failureNotice()->text().toStdString();
    EXPECT_TRUE(tab->failureNotice()->text().contains("data offsets outside the file"));
    screenshot(view.get(), "tab-models-damaged-model");

    clickEntry(input, key, "Download");
    // Up to 60 s for fetching the whole tiny model and loading it with the real engine.
    ASSERT_TRUE(advanceUntil([&] { return app->engineState() == EngineState::ready; }, 60));
    spinFor(0.1);
    EXPECT_TRUE(status(key).startsWith("0.6B 8bit \u00b7 Cached ")) << status(key).toStdString();
    EXPECT_FALSE(tab->failureNotice()->isVisibleTo(tab));
    // Once fetched and loaded, the row is back to a plain cached current model.
    EXPECT_EQ(entries(key), QStringList{"Already Active Model"});
    screenshot(view.get(), "tab-models-damaged-model-fetched-again");
}

} // namespace
} // namespace talvora::test
