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
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QFile>
#include <QProcess>
#include <QScreen>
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
        view->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(view.get()));
        ASSERT_TRUE(placedForPointer(view.get()));
    }
    // With Smart Rewrite switched on by a click and the keyring locked, the user types `key` into
    // the window's key field and presses Return.
    void typeKeyWithTheKeyringLocked(XTestInput& input, ui::SpeechModelStep* step, const char* key) {
        input.click(step->smartRewriteSwitch());
        ASSERT_TRUE(waitUntil([&] { return app->smartEditEnabled() && step->apiKeyField()->isVisible(); }));

        ASSERT_EQ(keyringCtl("lock"), 0);
        input.click(step->apiKeyField());
        ASSERT_TRUE(waitUntil([&] { return step->apiKeyField()->hasFocus(); }));
        input.type(key);
        input.tap("Return");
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

    ASSERT_NO_FATAL_FAILURE(typeKeyWithTheKeyringLocked(input, step, "gsk_Typed-Key_42"));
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

// The desktop's own prompter (gcr-prompter, which the keyring asks to show its unlock prompt) on
// the harness display, for as long as the object lives.
class KeyringPrompter {
public:
    static constexpr const char* program = "/usr/libexec/gcr-prompter";
    KeyringPrompter() {
        process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process_.start(program, {});
        process_.waitForStarted(5000);
    }
    ~KeyringPrompter() {
        process_.terminate();
        if (!process_.waitForFinished(3000)) process_.kill();
    }
    bool ready() {
        return waitUntil([] {
            return QDBusConnection::sessionBus().interface()->isServiceRegistered("org.gnome.keyring.SystemPrompter");
        });
    }
    // The keyring's unlock prompt is on the screen.
    static bool promptShown() {
        QProcess tree;
        tree.start("xwininfo", {"-root", "-tree"});
        tree.waitForFinished(5000);
        return tree.readAllStandardOutput().contains("\"Unlock Login Keyring\"");
    }

private:
    QProcess process_;
};

// A locked keyring asks for its password in the desktop's unlock prompt. The save waits for it for
// as long as the user takes (here eight seconds, past the four after which it was once given up),
// while the setup window goes on; once the user types the password the key is stored. A prompt the
// user dismisses is told as that. The read of the key at start waits for the prompt in the same way.
TEST_F(SetupKeyStore, TheUnlockPromptIsWaitedForAndADismissedOneIsToldAsSuch) {
    TALVORA_REQUIRE(x11);
    TALVORA_REQUIRE(keyring);
    if (QGuiApplication::platformName() != "xcb") GTEST_SKIP() << "needs the harness's display, not offscreen";
    if (!QFile::exists(KeyringPrompter::program)) GTEST_SKIP() << "needs gcr-prompter (package gcr)";
    KeyringPrompter prompter;
    ASSERT_TRUE(prompter.ready());
    XTestInput input;
    ASSERT_TRUE(input.ok());
    makeApp(false);
    std::unique_ptr<ui::OnboardingView> view;
    ASSERT_NO_FATAL_FAILURE(showWindow(view));
    auto* step = view->modelStep();
    ASSERT_NO_FATAL_FAILURE(typeKeyWithTheKeyringLocked(input, step, "gsk_After-Unlock_7"));
    ASSERT_TRUE(waitUntil([] { return KeyringPrompter::promptShown(); }, 10.0)) << "no unlock prompt";
    spinFor(8.0); // the user takes their time
    EXPECT_FALSE(step->keyFailureLabel()->isVisible()) << step->keyFailureLabel()->text().toStdString();
    EXPECT_TRUE(KeyringPrompter::promptShown()) << "the prompt was taken away from the user";
    EXPECT_EQ(app->groqAPIKey(), "");
    QGuiApplication::primaryScreen()->grabWindow(0).save(
        QString::fromStdString(std::string(TALVORA_BINARY_DIR) + "/artefacts/setup-key-unlock-prompt.png"));
    input.type("pass"); // the harness keyring's password, into the prompt that has the focus
    input.tap("Return");
    ASSERT_TRUE(waitUntil([&] { return app->groqAPIKey() == "gsk_After-Unlock_7"; }, 10.0));
    EXPECT_FALSE(step->keyFailureLabel()->isVisible());
    EXPECT_EQ(KeychainHelper::load(AppState::groqAPIKeyAccount), "gsk_After-Unlock_7");
    screenshot(*view, "setup-key-saved-after-unlock");

    // Locked again; this time the user dismisses the prompt.
    ASSERT_EQ(keyringCtl("lock"), 0);
    view->activateWindow();
    input.click(step->apiKeyField());
    ASSERT_TRUE(waitUntil([&] { return step->apiKeyField()->hasFocus(); }));
    input.tap("End");
    input.type("X");
    input.tap("Return");
    ASSERT_TRUE(waitUntil([] { return KeyringPrompter::promptShown(); }, 10.0)) << "no unlock prompt";
    spinFor(0.5);
    input.tap("Escape");
    ASSERT_TRUE(waitUntil([&] { return step->keyFailureLabel()->isVisible(); }, 10.0));
    EXPECT_EQ(step->keyFailureLabel()->text(),
              "The API key could not be saved: the keyring's unlock prompt was cancelled.");
    EXPECT_EQ(app->groqAPIKey(), "gsk_After-Unlock_7") << "the stored key stays in use";
    EXPECT_EQ(step->apiKeyField()->text(), "gsk_After-Unlock_7X") << "kept for another try";
    screenshot(*view, "setup-key-prompt-dismissed");

    // The next start finds the keyring still locked: its read of the key waits at the prompt too,
    // and takes the key once the user has typed the password.
    view.reset();
    app.reset();
    makeApp(false);
    ASSERT_TRUE(waitUntil([] { return KeyringPrompter::promptShown(); }, 10.0)) << "no unlock prompt at start";
    spinFor(6.0);
    EXPECT_TRUE(KeyringPrompter::promptShown()) << "the prompt was taken away from the user";
    EXPECT_EQ(app->groqAPIKey(), "");
    input.type("pass");
    input.tap("Return");
    EXPECT_TRUE(waitUntil([&] { return app->groqAPIKey() == "gsk_After-Unlock_7"; }, 10.0));
}

} // namespace
} // namespace talvora::test
