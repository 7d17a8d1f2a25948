// The setup window against the controller on fakes: opening, the automatic download, the footer by
// the permissions, completion, finishing with an access missing, the permission polling it shares
// with other windows, and the key step when the stored key could not be read.

#include "setup_window/WindowFixture.h"

#include "core/AppLogger.h"
#include "ui/menubar/OnboardingView.h"
#include "support/XTestInput.h"
#include "ui/menubar/SpeechModelStep.h"
#include "ui/widgets/ToggleSwitch.h"

#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <fstream>
#include <sstream>

namespace talvora::test {
namespace {

using ui::OnboardingView;

class OnboardingTest : public WindowTest {
protected:
    std::unique_ptr<OnboardingView> view;
    int completions = 0;

    void makeView() {
        view = std::make_unique<OnboardingView>(*app, *permissions, [](const QString&) {});
        view->setOnComplete([this] { ++completions; });
    }
    void open() {
        view->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(view.get()));
        spinFor(0.02);
    }
    // How many times the controller was asked to download a key (its own log line).
    int downloadRequests(const std::string& key) {
        AppLogger::shared().flush();
        std::ifstream in(AppLogger::shared().logURL());
        std::stringstream ss;
        ss << in.rdbuf();
        const std::string all = ss.str(), needle = "downloadModel: modelKey=" + key + " forceDownload=false";
        int n = 0;
        for (size_t at = all.find(needle, logStart); at != std::string::npos; at = all.find(needle, at + 1)) ++n;
        return n;
    }
    void SetUp() override {
        WindowTest::SetUp();
        AppLogger::shared().flush();
        std::ifstream in(AppLogger::shared().logURL(), std::ios::ate);
        logStart = in ? static_cast<size_t>(in.tellg()) : 0;
    }
    size_t logStart = 0;
};

TEST_F(OnboardingTest, OpensOnStep1WithTheControllersModelAndDownloadsItWhenMissing) {
    makeApp(false);
    makeView();
    open();
    EXPECT_EQ(view->currentStep(), 1);
    EXPECT_EQ(view->selectedModelKey(), "0.6B-8bit");
    EXPECT_EQ(view->subtitleLabel()->text(), "Choose your ASR model and configure Smart Rewrite.");
    EXPECT_EQ(downloadRequests("0.6B-8bit"), 1);
    EXPECT_FALSE(view->nextButton()->isEnabled()) << "not cached yet";

    // Another pick asks for that model's download at once.
    view->selectModel("1.7B-4bit");
    EXPECT_EQ(downloadRequests("1.7B-4bit"), 1);

    // The download lands: Next opens.
    installModel("mlx-community/Qwen3-ASR-1.7B-4bit");
    app->refreshModelCacheStatusLocal();
    EXPECT_TRUE(view->nextButton()->isEnabled());
    EXPECT_TRUE(view->modelStep()->downloadedRow()->isVisible());
    QTest::mouseClick(view->nextButton(), Qt::LeftButton);
    EXPECT_EQ(view->currentStep(), 2);
    EXPECT_EQ(view->subtitleLabel()->text(), "What Talvora uses on this desktop, checked every 2 seconds: fix what is "
                                             "missing and it turns green here.");
    EXPECT_TRUE(view->backButton()->isVisible());

    // Closed on step 2, reopened: step 1 again, with the controller's model, not the earlier pick.
    view->close();
    open();
    EXPECT_EQ(view->currentStep(), 1);
    EXPECT_EQ(view->selectedModelKey(), app->asrModel());
}

TEST_F(OnboardingTest, ReopeningAfterAModelSwitchKeepsThatModel) {
    installModel();
    installModel("mlx-community/Qwen3-ASR-1.7B-8bit");
    makeApp(false);
    app->setASRModel("1.7B-8bit");
    ASSERT_TRUE(waitUntil([&] { return app->asrModel() == "1.7B-8bit"; }));
    makeView();
    open();
    EXPECT_EQ(view->selectedModelKey(), "1.7B-8bit");
    EXPECT_EQ(downloadRequests("1.7B-8bit"), 0) << "cached: nothing to download";
    QTest::mouseClick(view->nextButton(), Qt::LeftButton);
    QTest::mouseClick(view->continueButton(), Qt::LeftButton);
    spinFor(0.05);
    EXPECT_EQ(app->asrModel(), "1.7B-8bit") << "Continue does not switch the user back to the baseline";
    EXPECT_EQ(completions, 1);
    EXPECT_FALSE(view->isVisible());
}

TEST_F(OnboardingTest, TheFooterFollowsThePermissionsAndTheLastGrantStartsTheEngine) {
    installModel();
    probes.xi = false;
    makeApp(false);
    makeView();
    open();
    QTest::mouseClick(view->nextButton(), Qt::LeftButton);
    EXPECT_TRUE(view->finishAnywayButton()->isVisible());
    EXPECT_FALSE(view->continueButton()->isVisible());
    EXPECT_EQ(app->engineState(), EngineState::idle);

    // Granted meanwhile: the window's 2 s polling sees it, before the user presses anything.
    probes.xi = true;
    clock.advance(2.0);
    // The poll checks off the main thread and publishes when it is back.
    EXPECT_TRUE(QTest::qWaitFor([&] { return view->continueButton()->isVisible(); }, 3000));
    EXPECT_FALSE(view->finishAnywayButton()->isVisible());
    EXPECT_NE(app->engineState(), EngineState::idle);
}

// With an access missing there is nothing a restart would see that the 2 s polling does not: the
// footer finishes setup in place, and the application goes on.
TEST_F(OnboardingTest, FinishAnywayCompletesSetupAndClosesWithoutRestarting) {
    installModel();
    probes.mic = false;
    makeApp(false);
    makeView();
    open();
    QTest::mouseClick(view->nextButton(), Qt::LeftButton);
    ASSERT_TRUE(view->finishAnywayButton()->isVisible());
    EXPECT_EQ(view->finishAnywayButton()->text(), "Finish Anyway");
    for (auto* b : view->findChildren<QPushButton*>()) EXPECT_NE(b->text(), "Restart");

    QTest::mouseClick(view->finishAnywayButton(), Qt::LeftButton);
    spinFor(0.05);
    EXPECT_EQ(completions, 1) << "finishing with an access missing counts as finishing setup";
    EXPECT_FALSE(view->isVisible());
    EXPECT_EQ(app->asrModel(), "0.6B-8bit");
}

TEST_F(OnboardingTest, ClosingAnotherPollingWindowKeepsThisOnePolling) {
    makeApp(false);
    makeView();
    int settingsWindow = 0;
    permissions->startMonitoringPermissions(&settingsWindow);
    open();
    permissions->stopMonitoringPermissions(&settingsWindow);
    EXPECT_TRUE(permissions->isMonitoring());
    probes.xtest = false;
    clock.advance(2.0);
    EXPECT_TRUE(QTest::qWaitFor([&] { return permissions->accessibilityStatus() == PermissionStatus::denied; }, 3000));

    permissions->startMonitoringPermissions(&settingsWindow);
    view->close();
    EXPECT_TRUE(permissions->isMonitoring());
    permissions->stopMonitoringPermissions(&settingsWindow);
    EXPECT_FALSE(permissions->isMonitoring()) << "the last polling window is gone";
}

// A key that is stored but could not be read at start (the keyring stayed locked, its unlock prompt
// was cancelled) is not offered as a missing one: the key step says why, as the Scenes tab does.
TEST_F(OnboardingTest, AStoredKeyThatCouldNotBeReadIsNotOfferedAsMissing) {
    TALVORA_REQUIRE(x11);
    if (QGuiApplication::platformName() != "xcb") GTEST_SKIP() << "needs the harness's display, not offscreen";
    XTestInput pointer;
    ASSERT_TRUE(pointer.ok());
    struct Case {
        SecretStatus read;
        const char* shot;
        const char* hint;
    } cases[] = {
        {SecretStatus::locked, "locked",
         "The stored API key could not be read: the keyring is locked. Smart Rewrite needs it."},
        {SecretStatus::cancelled, "prompt-dismissed",
         "The stored API key could not be read: the keyring's unlock prompt was cancelled. Smart Rewrite needs it."},
        {SecretStatus::notFound, "none-stored", "Get a free key at console.groq.com"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(describe(c.read));
        view.reset();
        app.reset();
        secrets->items.clear();
        secrets->lookupFailWith = SecretStatus::ok;
        if (c.read != SecretStatus::notFound) {
            secrets->items["com.brennic.talvora/groqAPIKey"] = "gsk_stored";
            secrets->lookupFailWith = c.read;
        }
        makeApp(false);
        app->setSmartEditEnabled(false); // the user turns it on below (an earlier case saved it on)
        makeView();
        open();
        ASSERT_TRUE(placedForPointer(view.get()));
        auto* step = view->modelStep();
        pointer.click(step->smartRewriteSwitch());
        ASSERT_TRUE(waitUntil([&] { return app->smartEditEnabled() && step->apiKeyField()->isVisible(); }));
        EXPECT_TRUE(waitUntil([&] { return step->keyHintLabel()->text() == c.hint; }))
            << step->keyHintLabel()->text().toStdString();
        EXPECT_TRUE(step->keyHint()->isVisible());
        EXPECT_EQ(step->apiKeyField()->text(), "");
        screenshot(*view, std::string("setup-key-read-") + c.shot);
    }
}

} // namespace
} // namespace talvora::test
