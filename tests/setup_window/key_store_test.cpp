// The setup window's API-key field against the harness's Secret Service: a key the locked keyring
// refuses is not shown as saved (the window says why, the controller keeps the stored key, and a
// restart finds nothing); once the keyring is open again the same key is stored and survives a
// restart. Driven by the pointer and keyboard on the harness display.

#include "setup_window/WindowFixture.h"

#include "support/XTestInput.h"
#include "ui/menubar/OnboardingView.h"
#include "ui/menubar/SpeechModelStep.h"
#include "ui/widgets/ToggleSwitch.h"

#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QTest>

#include <cstdlib>

namespace talvora::test {
namespace {

int keyringCtl(const char* what) {
    const std::string cmd = std::string(TALVORA_SOURCE_DIR) + "/tests/harness/keyring-ctl " + what + " >/dev/null";
    return std::system(cmd.c_str());
}

class SetupKeyStore : public WindowTest {
protected:
    void SetUp() override {
        WindowTest::SetUp();
        KeychainHelper::setStoreForTesting(nullptr); // the harness's Secret Service
        KeychainHelper::remove(AppState::groqAPIKeyAccount);
    }
    // Shows the setup window and waits until the window manager has put it in its place.
    void showWindow(std::unique_ptr<ui::OnboardingView>& view) {
        view = std::make_unique<ui::OnboardingView>(*app, *permissions, [](const QString&) {});
        view->setQuitApplication([] {});
        view->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(view.get()));
        ASSERT_TRUE(placedForPointer(view.get()));
    }
    void TearDown() override {
        keyringCtl("unlock");
        KeychainHelper::remove(AppState::groqAPIKeyAccount);
        WindowTest::TearDown();
    }
};

TEST_F(SetupKeyStore, AKeyTheLockedKeyringRefusesIsNotShownAsSavedAndIsStoredOnceItOpens) {
    TALVORA_REQUIRE(x11);
    TALVORA_REQUIRE(keyring);
    if (QGuiApplication::platformName() != "xcb") GTEST_SKIP() << "needs the harness's display, not offscreen";
    XTestInput input;
    ASSERT_TRUE(input.ok());
    makeApp(false);
    std::unique_ptr<ui::OnboardingView> view;
    ASSERT_NO_FATAL_FAILURE(showWindow(view));
    auto* step = view->modelStep();

    input.click(step->smartRewriteSwitch());
    ASSERT_TRUE(waitUntil([&] { return app->smartEditEnabled() && step->apiKeyField()->isVisible(); }));

    ASSERT_EQ(keyringCtl("lock"), 0);
    input.click(step->apiKeyField());
    ASSERT_TRUE(waitUntil([&] { return step->apiKeyField()->hasFocus(); }));
    input.type("gsk_Typed-Key_42");
    input.tap("Return");
    ASSERT_TRUE(waitUntil([&] { return step->keyFailureLabel()->isVisible(); }));
    EXPECT_TRUE(step->keyFailureLabel()->text().startsWith("The API key could not be saved: "))
        << step->keyFailureLabel()->text().toStdString();
    // The harness has no prompter: the keyring's prompt fails at once, and the window says that the
    // keyring stayed locked, not that there is no Secret Service.
    EXPECT_TRUE(step->keyFailureLabel()->text().endsWith(": the keyring is locked.") ||
                step->keyFailureLabel()->text().endsWith(": the keyring's unlock prompt was cancelled."))
        << step->keyFailureLabel()->text().toStdString();
    EXPECT_EQ(app->groqAPIKey(), "") << "a refused key is not the key in use";
    EXPECT_EQ(step->apiKeyField()->text(), "gsk_Typed-Key_42") << "kept in the field for another try";
    EXPECT_TRUE(step->keyHint()->isVisible()) << "no key is stored";
    screenshot(*view, "setup-key-refused");

    // After a restart nothing was stored: the field is empty.
    view.reset();
    app.reset();
    ASSERT_EQ(keyringCtl("unlock"), 0);
    makeApp(false);
    EXPECT_EQ(app->groqAPIKey(), "");
    ASSERT_NO_FATAL_FAILURE(showWindow(view));
    step = view->modelStep();
    ASSERT_TRUE(step->apiKeyField()->isVisible()) << "Smart Rewrite stayed on";
    EXPECT_EQ(step->apiKeyField()->text(), "");

    // With the keyring open the key is stored, the failure goes, and a restart finds it.
    input.click(step->apiKeyField());
    ASSERT_TRUE(waitUntil([&] { return step->apiKeyField()->hasFocus(); }));
    input.type("gsk_Typed-Key_42");
    input.tap("Return");
    ASSERT_TRUE(waitUntil([&] { return app->groqAPIKey() == "gsk_Typed-Key_42"; }));
    EXPECT_FALSE(step->keyFailureLabel()->isVisible());
    EXPECT_FALSE(step->keyHint()->isVisible());
    screenshot(*view, "setup-key-saved");
    view.reset();
    app.reset();
    makeApp(false);
    EXPECT_TRUE(waitUntil([&] { return app->groqAPIKey() == "gsk_Typed-Key_42"; })) << "read off the main thread";
}

} // namespace
} // namespace talvora::test
