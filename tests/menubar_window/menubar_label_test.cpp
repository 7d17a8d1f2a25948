// The tray label against the controller on fakes: its look follows the controller, and it opens the
// setup window by itself 0.2 s after a problem is found, once per problem, and at every request.

#include "menubar_window/MenuBarFixture.h"

#include "ui/menubar/MenuBarLabel.h"

#include <QSystemTrayIcon>

namespace talvora::test {
namespace {

class TrayLabel : public MenuBarTest {
protected:
    QSystemTrayIcon tray;
    std::unique_ptr<ui::MenuBarLabel> label;

    void makeLabel() {
        label = std::make_unique<ui::MenuBarLabel>(
            *app, *permissions, tray, [this](const QString& id) { opened.push_back(id); }, clock);
    }
    void TearDown() override {
        label.reset();
        MenuBarTest::TearDown();
    }
};

TEST_F(TrayLabel, ItsColourAndTooltipFollowTheController) {
    makeReadyApp();
    makeLabel();
    app->setEnabled(true);
    EXPECT_EQ(label->colour(), ui::LabelColour::primary);
    EXPECT_EQ(tray.toolTip(), "Talvora");
    const qint64 primaryIcon = tray.icon().cacheKey();
    app->setEnabled(false);
    EXPECT_EQ(label->colour(), ui::LabelColour::secondary);
    EXPECT_NE(tray.icon().cacheKey(), primaryIcon) << "redrawn dimmed";

    ASRScene mine;
    mine.id = "mine";
    mine.name = "Meeting notes";
    app->setCustomScenes({mine});
    app->setSelectedSceneId("mine");
    EXPECT_EQ(tray.toolTip(), "Talvora\nMeeti");
    app->setSelectedSceneId("clean");
    EXPECT_EQ(tray.toolTip(), "Talvora");
}

TEST_F(TrayLabel, FirstShownItRefreshesAndOpensSetupOnceWhileSetupIsIncomplete) {
    installModel();
    makeApp(true);
    ASSERT_TRUE(waitUntil([&] { return app->engineState() == EngineState::ready; }));
    *switches.xtest = false; // seen only once the label refreshes
    makeLabel();
    label->shown();
    EXPECT_TRUE(waitUntil([&] { return permissions->accessibilityStatus() == PermissionStatus::denied; }));
    advance(0.18);
    EXPECT_TRUE(opened.empty());
    advance(0.04);
    EXPECT_EQ(openedCount("onboarding"), 1);
    grant(true, true, true); // setup still not completed: the same problem
    app->initialize();
    ASSERT_TRUE(waitUntil([&] { return app->engineState() == EngineState::ready; }));
    advance(0.5);
    EXPECT_EQ(openedCount("onboarding"), 1);

    // Setup completed and everything well: the flag clears; a revoked permission opens it again.
    prefs().save(prefName(PrefKey::hasCompletedOnboarding), true);
    app->initialize();
    ASSERT_TRUE(waitUntil([&] { return app->engineState() == EngineState::ready; }));
    EXPECT_FALSE(label->presentedForCurrentIssue());
    grant(false, true, true);
    advance(0.25);
    EXPECT_EQ(openedCount("onboarding"), 2);

    emit app->talvoraOpenOnboarding();
    emit app->talvoraOpenOnboarding();
    spinFor(0.02);
    EXPECT_EQ(openedCount("onboarding"), 4) << "every request opens it";
}

} // namespace
} // namespace talvora::test
