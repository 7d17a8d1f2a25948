// The menu-bar window against the controller on fakes: the switches, subtitles and lock rule, the
// scene menu, the setup banner, the buttons, and what runs when it is shown and when a permission,
// the engine or the model cache changes.

#include "menubar_window/MenuBarFixture.h"

#include "ui/widgets/Card.h"
#include "ui/widgets/LockRule.h"
#include "ui/widgets/ToggleSwitch.h"

#include <QLabel>
#include <QMenu>
#include <QToolButton>

namespace talvora::test {
namespace {

using ui::LockableRow;

class MenuBarWindow : public MenuBarTest {};

TEST_F(MenuBarWindow, AllGrantedAndReadyShowsNoBannerAndUnlockedSwitchesBoundToTheController) {
    makeReadyApp();
    makeView();
    EXPECT_FALSE(view->banner()->isVisible());
    for (LockableRow* row : {view->pushToTalkRow(), view->backgroundRow()}) {
        EXPECT_FALSE(row->isLocked());
        EXPECT_DOUBLE_EQ(row->opacity(), 1.0);
    }
    EXPECT_EQ(view->pushToTalkSubtitle()->text().toStdString(), app->holdKeysDisplayText());
    EXPECT_EQ(view->backgroundSubtitle()->text(), app->enabled() ? "Active" : "Off");

    // Each switch shows the controller's value and a flip goes through the controller's operation.
    struct Case {
        const char* name;
        ui::ToggleSwitch* toggle;
        std::function<bool()> value;
    } cases[] = {
        {"Push to Talk", view->pushToTalkSwitch(), [&] { return app->holdToTalkEnabled(); }},
        {"Smart Rewrite", view->smartRewriteSwitch(), [&] { return app->smartEditEnabled(); }},
        {"Background", view->backgroundSwitch(), [&] { return app->enabled(); }},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.toggle->accessibleName(), c.name);
        const bool before = c.value();
        EXPECT_EQ(c.toggle->isChecked(), before) << c.name;
        QTest::mouseClick(c.toggle, Qt::LeftButton);
        EXPECT_EQ(c.value(), !before) << c.name;
        EXPECT_EQ(c.toggle->isChecked(), !before) << c.name;
    }
    EXPECT_EQ(view->backgroundSubtitle()->text(), app->enabled() ? "Active" : "Off");
    // A change made elsewhere shows at once.
    app->setEnabled(true);
    EXPECT_TRUE(view->backgroundSwitch()->isChecked());
    EXPECT_EQ(view->backgroundSubtitle()->text(), "Active");
    app->setEnabled(false);
    EXPECT_FALSE(view->backgroundSwitch()->isChecked());
    EXPECT_EQ(view->backgroundSubtitle()->text(), "Off");

    // A tap on an unlocked row beside its switch does nothing; no setup window opens by itself.
    QTest::mouseClick(view->pushToTalkRow(), Qt::LeftButton, {}, QPoint(4, 4));
    advance(0.3);
    EXPECT_TRUE(opened.empty());
    EXPECT_FALSE(view->presentedForCurrentIssue());
}

TEST_F(MenuBarWindow, AMissingPermissionLocksBothModeSwitchesAndAClickOnThemOpensSetup) {
    makeReadyApp();
    makeView();
    struct Case {
        bool mic, accessibility, input;
        const char* lockText;
    } cases[] = {
        {true, false, true, "Requires: Key Synthesis"},
        {false, true, true, "Requires: Microphone"},
        {false, false, false, "Requires: Microphone, Key Monitoring, Key Synthesis"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lockText);
        grant(c.mic, c.accessibility, c.input);
        opened.clear();
        EXPECT_TRUE(view->banner()->isVisible());
        for (LockableRow* row : {view->pushToTalkRow(), view->backgroundRow()}) {
            EXPECT_TRUE(row->isLocked());
            EXPECT_DOUBLE_EQ(row->opacity(), 0.7);
        }
        EXPECT_EQ(view->pushToTalkSubtitle()->text(), c.lockText);
        EXPECT_EQ(view->backgroundSubtitle()->text(), c.lockText);
        EXPECT_FALSE(view->pushToTalkSwitch()->isEnabled());
        EXPECT_FALSE(view->backgroundSwitch()->isEnabled());
        EXPECT_TRUE(view->smartRewriteSwitch()->isEnabled()) << "never locked";

        // A click right on a locked switch opens setup and leaves the value alone.
        const bool hold = app->holdToTalkEnabled();
        QWidget* toggle = view->pushToTalkSwitch();
        QTest::mouseClick(view->pushToTalkRow(), Qt::LeftButton, {},
                          toggle->mapTo(view->pushToTalkRow(), toggle->rect().center()));
        QTest::mouseClick(view->backgroundRow(), Qt::LeftButton, {}, QPoint(4, 4));
        EXPECT_EQ(app->holdToTalkEnabled(), hold);
        EXPECT_EQ(openedCount("onboarding"), 2);
        grant(true, true, true);
    }
    EXPECT_FALSE(view->pushToTalkRow()->isLocked());
    EXPECT_FALSE(view->banner()->isVisible());
}

TEST_F(MenuBarWindow, EngineStatesShowInTheSubtitleAndAFailureInTheBannerWithItsText) {
    // No model cached: the banner shows, the switches stay usable and the model is "not loaded".
    prefs().save(prefName(PrefKey::hasCompletedOnboarding), true);
    makeApp(false);
    makeView();
    EXPECT_TRUE(view->banner()->isVisible());
    EXPECT_FALSE(view->bannerDetail()->isVisible()) << "no failure, nothing to explain";
    EXPECT_FALSE(view->pushToTalkRow()->isLocked());
    if (app->engineState() == EngineState::idle) EXPECT_EQ(view->pushToTalkSubtitle()->text(), "Model not loaded");

    // Loading, then a failure that will not go away: the banner says why.
    view.reset();
    app.reset();
    installModel();
    loader.hold(baselineRepo);
    loader.failuresLeft[baselineRepo] = 1;
    loader.failureText = "model.safetensors not found";
    makeApp(true);
    makeView();
    ASSERT_TRUE(waitUntil([&] { return app->engineState() == EngineState::loading; }));
    EXPECT_EQ(view->pushToTalkSubtitle()->text(), "Loading model…");
    EXPECT_FALSE(view->banner()->isVisible());
    loader.release(baselineRepo);
    ASSERT_TRUE(waitUntil([&] { return app->engineState() == EngineState::error; }));
    EXPECT_TRUE(view->banner()->isVisible());
    EXPECT_TRUE(view->bannerDetail()->isVisible());
    // Its files are in place and will not load: told as the model's, in plain words.
    EXPECT_EQ(view->bannerDetail()->text(),
              "Qwen3-ASR 0.6B 8bit could not be loaded: some of its files are missing. (model.safetensors not found)");
    EXPECT_EQ(view->pushToTalkSubtitle()->text(), "Model could not be loaded");
    auto* openSetup = button(view->banner(), "Open setup wizard");
    ASSERT_TRUE(openSetup);
    EXPECT_EQ(openSetup->text(), "Open Onboarding");
    opened.clear();
    QTest::mouseClick(openSetup, Qt::LeftButton);
    EXPECT_EQ(opened, std::vector<QString>{"onboarding"});
}

TEST_F(MenuBarWindow, BackgroundReadsPausedWhileThePowerPolicySuspendsIt) {
    prefs().save(prefName(PrefKey::enabled), false);
    makeReadyApp();
    makeView();
    EXPECT_EQ(view->backgroundSubtitle()->text(), "Off") << "stored as off";
    app->setEnabled(true);
    selectSuspendingScene("Quiet");
    ASSERT_TRUE(app->backgroundSuspended());
    EXPECT_EQ(view->backgroundSubtitle()->text(), "Paused");
    app->setEnabled(false);
    EXPECT_EQ(view->backgroundSubtitle()->text(), "Off");
}

TEST_F(MenuBarWindow, TheSceneMenuListsBuiltInThenCustomScenesAndChecksTheSelectedOne) {
    makeReadyApp();
    ASRScene mine;
    mine.id = "mine";
    mine.name = "Meeting notes for the weekly review";
    app->setCustomScenes({mine});
    makeView();
    QToolButton* scene = view->sceneMenuButton();
    auto entries = [&] {
        emit scene->menu()->aboutToShow(); // filled as it opens
        return scene->menu()->actions();
    };
    const auto& builtIn = ASRScene::builtIn();
    ASSERT_EQ(entries().size(), static_cast<qsizetype>(builtIn.size() + 1));
    for (size_t i = 0; i < builtIn.size(); ++i) EXPECT_EQ(entries()[i]->text().toStdString(), builtIn[i].name);
    EXPECT_EQ(scene->text().toStdString(), app->activeScene().name);

    // Choosing an entry goes through the controller; the check mark and the label follow.
    QAction* last = entries().back();
    EXPECT_EQ(last->text().toStdString(), mine.name);
    last->trigger();
    EXPECT_EQ(app->selectedSceneId(), "mine");
    EXPECT_FALSE(entries().back()->icon().isNull()) << "checked";
    EXPECT_TRUE(entries().front()->icon().isNull());
    EXPECT_TRUE(scene->text().endsWith(QChar(0x2026))) << "a long name is cut short: " << scene->text().toStdString();
    EXPECT_EQ(scene->toolTip().toStdString(), mine.name);
    EXPECT_LT(scene->mapTo(view.get(), QPoint(scene->width(), 0)).x(),
              view->settingsButton()->mapTo(view.get(), QPoint(0, 0)).x())
        << "the scene's name stays clear of the buttons";

    // A selected scene that no longer exists: the fallback's name, and no entry is checked.
    app->setSelectedSceneId("gone");
    EXPECT_EQ(scene->text().toStdString(), app->activeScene().name);
    for (QAction* a : entries()) EXPECT_TRUE(a->icon().isNull()) << a->text().toStdString();
}

TEST_F(MenuBarWindow, TheButtonsOpenSettingsAndQuitWithTheirNames) {
    makeReadyApp();
    makeView();
    EXPECT_EQ(view->settingsButton()->toolTip(), "Settings");
    EXPECT_EQ(view->settingsButton()->accessibleName(), "Settings");
    EXPECT_EQ(view->quitButton()->toolTip(), "Quit Talvora") << "the button quits";
    EXPECT_EQ(view->quitButton()->accessibleName(), "Quit Talvora");
    QTest::mouseClick(view->settingsButton(), Qt::LeftButton);
    EXPECT_EQ(opened, std::vector<QString>{"settings"});
    int quits = 0;
    view->terminate = [&] { ++quits; };
    QTest::mouseClick(view->quitButton(), Qt::LeftButton);
    EXPECT_EQ(quits, 1);
}

TEST_F(MenuBarWindow, ShowingRefreshesStartsTheHoldKeyMonitorAndReloadsTheList) {
    grant(true, true, false); // input monitoring missing: every start asks for it
    makeReadyApp();
    const int asked = keys.requests;
    audio.setSources({{3, "usb.mic", "USB Mic", true, false, 1, 16000}});
    *switches.xtest = false; // not yet seen by the permission manager
    insertRow("said while the window was closed");
    makeView();
    ASSERT_TRUE(waitUntil([&] { return permissions->accessibilityStatus() == PermissionStatus::denied; }))
        << "refreshed on showing";
    ASSERT_TRUE(waitUntil([&] { return app->availableAudioDevices().size() == 1; })) << "devices re-read";
    EXPECT_EQ(keys.requests, asked + 1);
    ASSERT_TRUE(waitUntil([&] { return app->historyManager().recentHistory().size() == 1; })) << "list reloaded";
    view->hide();
    view->show();
    spinFor(0.02);
    EXPECT_EQ(keys.requests, asked + 2) << "started again at each showing while it does not run";

    // Input monitoring becomes granted while the window is open: the monitor starts at once.
    grant(true, true, true);
    ASSERT_TRUE(waitUntil([&] { return app->hotkeyManager()->isRunning(); }));
}

// Access is there but the key watch could not be installed (the display refused it for a moment):
// the next showing of the window starts it, without input monitoring changing in between.
TEST_F(MenuBarWindow, AMonitorStartThatFailedForAnotherReasonIsRetriedAtTheNextShowing) {
    makeReadyApp();
    app->hotkeyManager()->stop();
    keys.installFails = true;
    makeView();
    EXPECT_FALSE(app->hotkeyManager()->isRunning());
    const int tried = keys.installs;
    EXPECT_GE(tried, 1);
    view->hide();
    keys.installFails = false;
    view->show();
    spinFor(0.02);
    EXPECT_TRUE(app->hotkeyManager()->isRunning());
    EXPECT_EQ(keys.installs, tried + 1);
    view->hide();
    view->show();
    spinFor(0.02);
    EXPECT_EQ(keys.installs, tried + 1) << "a running monitor is left as it is";
}

TEST_F(MenuBarWindow, OpensSetupOncePerProblemAfterItsDelayAndAtEveryRequest) {
    makeReadyApp();
    grant(true, false, true);
    makeView();
    advance(0.12);
    EXPECT_EQ(openedCount("onboarding"), 0);
    advance(0.06);
    EXPECT_EQ(openedCount("onboarding"), 1);
    view->hide();
    view->show();
    app->setEnabled(!app->enabled()); // any change while the problem persists
    advance(0.5);
    EXPECT_EQ(openedCount("onboarding"), 1) << "the same problem opens it once";

    grant(true, true, true);
    EXPECT_FALSE(view->presentedForCurrentIssue());
    // A failure in the status message is a new problem.
    loader.failuresLeft[baselineRepo] = 1;
    loader.failureText = "weights not found";
    app->initialize();
    ASSERT_TRUE(waitUntil([&] { return app->engineState() == EngineState::error; }));
    advance(0.2);
    EXPECT_EQ(openedCount("onboarding"), 2);

    // The controller's request opens it at once, with no test and whatever the flag says.
    emit app->talvoraOpenOnboarding();
    spinFor(0.02);
    EXPECT_EQ(openedCount("onboarding"), 3);
}

TEST_F(MenuBarWindow, LosingTheLastCachedModelIsAProblem) {
    makeReadyApp();
    makeView();
    EXPECT_FALSE(view->banner()->isVisible());
    std::filesystem::remove_all(*ModelManager().downloadFolder(baselineRepo));
    app->refreshModelCacheStatusLocal();
    EXPECT_TRUE(view->banner()->isVisible());
    advance(0.2);
    EXPECT_EQ(openedCount("onboarding"), 1);
}

} // namespace
} // namespace talvora::test
