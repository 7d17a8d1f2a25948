// The hotkey monitor wired to the controller, and the power policy's decisions on a manual clock.

#include "ControllerFixture.h"

#include "platform/KeyEventSource.h"

#include <QDir>

#include <X11/keysym.h>

namespace talvora::test {
namespace {

class FakeKeys : public KeyEventSource {
public:
    bool listen = true;
    std::function<void(const RawKeyEvent&)> handler;
    std::set<unsigned> down;
    bool canListen() override { return listen; }
    bool install(std::function<void(const RawKeyEvent&)> h) override {
        if (!listen) return false;
        handler = std::move(h);
        return true;
    }
    void remove() override { handler = nullptr; }
    std::vector<unsigned> keycodesForKeysym(unsigned long keysym) override {
        if (keysym == XK_Alt_R) return {108};
        if (keysym == XK_Control_L) return {37};
        if (keysym == XK_Escape) return {9};
        return {};
    }
    std::set<unsigned> pressedKeycodes() override { return down; }
    std::optional<BoundHoldKey> bound;
    std::optional<BoundHoldKey> boundHoldKey() const override { return bound; }
    void key(unsigned code, bool pressed) {
        if (pressed)
            down.insert(code);
        else
            down.erase(code);
        handler(RawKeyEvent{code, pressed});
    }
};

class HotkeyWiring : public ControllerTest {
protected:
    FakeKeys keys;
    AppStateServices withKeys() {
        AppStateServices s = services();
        s.makeHotkeyManager = [this] { return std::make_unique<HotkeyManager>(keys, clock); };
        return s;
    }
};

TEST_F(HotkeyWiring, HoldKeyAndEscReachTheController) {
    front->front = FrontApplication{editorPid, 1, "editor"};
    installModel();
    app = std::make_unique<AppState>(*history, true, withKeys());
    ASSERT_TRUE(waitUntil([&] { return app->engineState() == EngineState::ready && audio.streaming(); }));
    ASSERT_TRUE(keys.handler);
    keys.key(108, true);
    ASSERT_TRUE(waitUntil([&] { return app->isKeyDown(); }));
    advance(0.24); // held alone for a glance: its bubble shows
    ASSERT_TRUE(waitUntil([&] { return app->isHolding(); }));
    speak(0.5);
    keys.key(9, true); // Esc
    keys.key(9, false);
    spinFor(0.05);
    keys.key(108, false);
    ASSERT_TRUE(waitUntil([&] { return !rows().empty(); }));
    EXPECT_FALSE(app->isKeyDown());
    EXPECT_TRUE(waitNoticed("Saved to History"));
    EXPECT_EQ(paste.pastes, 0);

    app->setHoldKeys({HoldKey::leftControl});
    EXPECT_EQ(app->hotkeyManager()->holdKeys(), HoldKeySet{HoldKey::leftControl});
}

// Esc during a hold: the hold goes on and its preview keeps updating, but from the Esc on the hint
// line no longer promises an insert; it says what the release now does.
TEST_F(HotkeyWiring, AfterEscTheHintSaysTheTextIsSavedNotInserted) {
    front->front = FrontApplication{editorPid, 1, "editor"};
    installModel();
    auto model = loader.model(baselineRepo);
    model->setPreviewText("first words");
    app = std::make_unique<AppState>(*history, true, withKeys());
    ASSERT_TRUE(waitUntil([&] { return app->engineState() == EngineState::ready && audio.streaming(); }));
    const QString artefacts = QStringLiteral(TALVORA_BINARY_DIR "/artefacts/overlay");
    QDir().mkpath(artefacts);
    auto hint = [&] {
        spinFor(0.01);
        return overlay->bubbleWindow()->hintLabel()->text().toStdString();
    };
    keys.key(108, true);
    ASSERT_TRUE(waitUntil([&] { return app->isKeyDown(); }));
    advance(0.24); // held alone for a glance: its bubble shows
    ASSERT_TRUE(waitUntil([&] { return app->isHolding(); }));
    advance(0.9); // held alone: a dictation
    speak(1.0);
    ASSERT_TRUE(waitUntil([&] { return overlayText() == "first words"; }));
    EXPECT_EQ(hint(), "Release Right Alt to Insert");
    overlay->bubbleWindow()->grab().save(artefacts + "/esc-before.png");

    keys.key(9, true); // Esc
    keys.key(9, false);
    ASSERT_TRUE(waitUntil([&] { return hint() != "Release Right Alt to Insert"; })) << hint();
    EXPECT_EQ(hint(), "Release Right Alt to Save (not inserted)");
    EXPECT_EQ(overlayText(), "first words");
    overlay->bubbleWindow()->grab().save(artefacts + "/esc-after.png");

    model->setPreviewText("first words and more");
    speak(1.0);
    ASSERT_TRUE(waitUntil([&] { return overlayText() == "first words and more"; }));
    EXPECT_EQ(hint(), "Release Right Alt to Save (not inserted)");
    overlay->bubbleWindow()->grab().save(artefacts + "/esc-preview-goes-on.png");

    keys.key(108, false);
    ASSERT_TRUE(waitUntil([&] { return !rows().empty(); }));
    advance(0.3);
    EXPECT_EQ(overlayText(), "Saved (not inserted)");
    EXPECT_EQ(hint(), "Transcript");
    EXPECT_EQ(paste.pastes, 0);
    overlay->bubbleWindow()->grab().save(artefacts + "/esc-saved.png");

    // The next hold promises the insert again (its pre-roll, the end of the last hold's speech,
    // may already have a preview).
    keys.key(108, true);
    ASSERT_TRUE(waitUntil([&] { return app->isKeyDown(); }));
    advance(0.24); // held alone for a glance: its bubble shows
    ASSERT_TRUE(waitUntil([&] { return app->isHolding(); }));
    advance(0.9);
    ASSERT_TRUE(waitUntil([&] { return hint() == "Release Right Alt to Insert"; })) << hint();
    keys.key(108, false);
}

// The hold keys change in the settings while a hold records: that hold still ends with the
// release of its key (or, when the release is missed, at the next heartbeat) and is delivered,
// and the new keys start the holds that follow.
TEST_F(HotkeyWiring, AHoldUnderWayEndsWithItsKeyWhateverTheSettingsChanged) {
    struct Case {
        const char* name;
        HoldKeySet newKeys;
        bool releaseSeen; // false: the release event never arrives
    };
    const Case cases[] = {
        {"another key", {HoldKey::leftControl}, true},
        {"the key and another", {HoldKey::rightOption, HoldKey::leftControl}, true},
        {"another key, its release missed", {HoldKey::leftControl}, false},
    };
    front->front = FrontApplication{editorPid, 1, "editor"};
    installModel();
    app = std::make_unique<AppState>(*history, true, withKeys());
    ASSERT_TRUE(waitUntil([&] { return app->engineState() == EngineState::ready && audio.streaming(); }));
    size_t delivered = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        app->setHoldKeys({HoldKey::rightOption});
        keys.key(108, true);
        ASSERT_TRUE(waitUntil([&] { return app->isKeyDown(); }));
        advance(0.24); // held alone for a glance: its bubble shows
        ASSERT_TRUE(waitUntil([&] { return app->isHolding(); }));
        speak(0.5);
        app->setHoldKeys(c.newKeys);
        speak(0.5);
        if (c.releaseSeen) {
            keys.key(108, false);
        } else {
            keys.down.erase(108);
            advance(HotkeyManager::heartbeatInterval + 0.02);
        }
        ASSERT_TRUE(waitUntil([&] { return !app->isKeyDown() && rows().size() == delivered + 1; }));
        EXPECT_FALSE(app->isHolding());
        advance(0.3);
        ASSERT_TRUE(waitUntil([&] { return paste.pastes == static_cast<int>(delivered) + 1; }));
        ++delivered;
        EXPECT_EQ(rows().front().text, "hello world");

        keys.key(37, true); // left Ctrl, one of the new keys
        ASSERT_TRUE(waitUntil([&] { return app->isKeyDown(); }));
        keys.key(37, false);
        ASSERT_TRUE(waitUntil([&] { return !app->isKeyDown(); }));
        advance(0.3);
    }
}

// Where the desktop bound the key (its shortcut portal's trigger, the compositor's binding), the
// bubble names that key, or no key where nothing says which; the source is asked at each hold, so
// a key bound afresh while the application runs is named at the next hold.
TEST_F(HotkeyWiring, TheHintNamesTheKeyThatEndsTheHoldWhereTheDesktopBoundIt) {
    struct Case {
        const char* name;
        std::optional<BoundHoldKey> bound;
        const char* hint;
        const char* afterEsc;
    };
    const Case cases[] = {
        {"our own keymap's hold key", std::nullopt, "Release Right Alt to Insert",
         "Release Right Alt to Save (not inserted)"},
        {"the portal's trigger", BoundHoldKey{"Ctrl+Alt+D"}, "Release Ctrl+Alt+D to Insert",
         "Release Ctrl+Alt+D to Save (not inserted)"},
        {"a compositor binding", BoundHoldKey{""}, "Release the Key to Insert", "Release the Key to Save (not inserted)"},
        {"a binding that toggles", BoundHoldKey{"", true}, "Press the Key Again to Insert",
         "Press the Key Again to Save (not inserted)"},
    };
    front->front = FrontApplication{editorPid, 1, "editor"};
    installModel();
    app = std::make_unique<AppState>(*history, true, withKeys());
    ASSERT_TRUE(waitUntil([&] { return app->engineState() == EngineState::ready && audio.streaming(); }));
    auto hint = [&] {
        spinFor(0.01);
        return overlay->bubbleWindow()->hintLabel()->text().toStdString();
    };
    size_t saved = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        keys.bound = c.bound;
        keys.key(108, true);
        ASSERT_TRUE(waitUntil([&] { return app->isKeyDown(); }));
        advance(0.24); // held alone for a glance: its bubble shows
        ASSERT_TRUE(waitUntil([&] { return app->isHolding(); }));
        advance(0.9);
        speak(1.0);
        EXPECT_TRUE(waitUntil([&] { return hint() == c.hint; })) << hint();
        keys.key(9, true); // Esc
        keys.key(9, false);
        EXPECT_TRUE(waitUntil([&] { return hint() == c.afterEsc; })) << hint();
        keys.key(108, false);
        ASSERT_TRUE(waitUntil([&] { return !app->isKeyDown() && rows().size() == saved + 1; }));
        ++saved;
        advance(0.3);
    }
    EXPECT_EQ(paste.pastes, 0);
}

TEST_F(HotkeyWiring, NoKeyboardAccessIsANotice) {
    keys.listen = false;
    app = std::make_unique<AppState>(*history, true, withKeys());
    EXPECT_TRUE(waitNoticed("Key Monitoring Unavailable",
                            "The hold key cannot be watched: this display offers no XInput 2.2. Start Talvora in an "
                            "X11 session."));
    EXPECT_TRUE(theNotice("Key Monitoring Unavailable").isError);
}

using PowerPolicy = ControllerTest;

TEST_F(PowerPolicy, OnBatteryTheDefaultSuspendsAtOnce) {
    powerSource = PowerSource::battery;
    makeReadyApp();
    EXPECT_TRUE(app->backgroundSuspended());
    EXPECT_FALSE(app->audioCaptureManager().isCapturing());
    EXPECT_EQ(app->batteryTimeoutMinutes(), 0.0);
    EXPECT_TRUE(rows().empty()); // suspended with no transcript to count the idle time from
}

TEST_F(PowerPolicy, FiniteTimeOutRunsUntilTheIdleTimeIsUp) {
    PreferencesManager().save("acTimeoutMinutes", 10.0);
    front->front = FrontApplication{editorPid, 1, "editor"};
    makeReadyApp();
    EXPECT_TRUE(app->backgroundSuspended()); // no transcript yet
    // A hold cold-starts capture; its transcript resumes listening for 10 minutes.
    app->holdKeyDown();
    advance(0.24); // held alone for a glance: its bubble shows
    ASSERT_TRUE(waitUntil([&] { return app->isHolding(); }));
    speak(0.5);
    app->holdKeyUp();
    ASSERT_TRUE(waitUntil([&] { return !app->backgroundSuspended(); }));
    int suspensions = 0;
    QObject::connect(app.get(), &AppState::backgroundSuspendedChanged, [&] {
        if (app->backgroundSuspended()) ++suspensions;
    });
    advance(0.3);
    EXPECT_TRUE(app->audioCaptureManager().isCapturing());
    advance(599.0, 1.0);
    EXPECT_FALSE(app->backgroundSuspended());
    advance(2.0, 0.5);
    EXPECT_TRUE(app->backgroundSuspended());
    EXPECT_TRUE(waitUntil([&] { return !app->audioCaptureManager().isCapturing(); }));
    // Suspended once, and it stays so: the heartbeat does not start listening again.
    const int opens = audio.opens();
    advance(60.0, 1.0);
    EXPECT_EQ(suspensions, 1);
    EXPECT_TRUE(app->backgroundSuspended());
    EXPECT_EQ(audio.opens(), opens);
    EXPECT_FALSE(app->audioCaptureManager().isCapturing());
}

TEST_F(PowerPolicy, SceneTimeOutWinsAndSwitchingOffStopsEverything) {
    ASRScene quiet = ASRScene::clean();
    quiet.id = "quiet";
    quiet.isBuiltIn = false;
    quiet.idleTimeoutMinutes = 0.0;
    PreferencesManager().save("customScenes", QByteArray::fromStdString(ASRScene::encodeList({quiet})));
    makeReadyApp();
    EXPECT_FALSE(app->backgroundSuspended());
    app->setSelectedSceneId("quiet");
    EXPECT_TRUE(app->backgroundSuspended());
    app->setSelectedSceneId("clean");
    EXPECT_FALSE(app->backgroundSuspended());
    app->setEnabled(false);
    EXPECT_FALSE(app->backgroundSuspended()); // off is not suspended
    EXPECT_FALSE(app->bgListeningActive());
    // A start still in flight is stopped right after it ends.
    EXPECT_TRUE(waitUntil([&] { return !app->audioCaptureManager().isCapturing(); }));
    advance(31, 1.0); // the heartbeat changes nothing while off
    EXPECT_FALSE(app->audioCaptureManager().isCapturing());
}

} // namespace
} // namespace talvora::test
