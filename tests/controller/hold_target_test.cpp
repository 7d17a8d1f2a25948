// Where a hold's text goes: one row per desktop a user meets at key-down and during the hold
// (windows with and without a pid, our own window in front, a target that never takes the focus
// or closes), on a fake window manager that raises what it is asked to and a paste key that
// notes which window had the focus. Beside the table: the rewrite path's failed paste, told the
// same way as the plain path's.

#include "ControllerFixture.h"

#include "rewrite/FakeChatService.h"

#include <QDir>

namespace talvora::test {
namespace {

// A window manager: windows by id, the active one, raises on request unless a window is stubborn.
class FakeDesktop : public FakeFrontApps {
public:
    std::map<unsigned long, FrontApplication> windows;
    std::set<unsigned long> stubborn;
    std::vector<unsigned long> raised; // activation requests, by window
    bool lagging = false;              // raises take effect only at catchUp()
    std::vector<unsigned long> pendingRaises;

    void open(const FrontApplication& app) { windows[app.window] = app; }
    void close(unsigned long window) {
        windows.erase(window);
        if (front && front->window == window) front.reset();
    }
    // The user brings a window up.
    void bringUp(unsigned long window) {
        front = windows.at(window);
        if (onActivated) onActivated(*front);
    }
    std::optional<FrontApplication> describeWindow(unsigned long window) override {
        auto it = windows.find(window);
        if (it == windows.end()) return std::nullopt;
        return it->second;
    }
    bool activateWindow(unsigned long window) override {
        raised.push_back(window);
        if (!windows.count(window)) return false;
        if (lagging)
            pendingRaises.push_back(window);
        else if (!stubborn.count(window))
            front = windows.at(window);
        return true;
    }
    std::set<unsigned long> unfocused; // active without the keyboard focus yet
    bool isFocused(unsigned long window) override {
        return !unfocused.count(window) && front && front->window == window;
    }
    // A busy window manager carries out the raises it was asked for, in order.
    void catchUp() {
        lagging = false;
        for (unsigned long w : std::exchange(pendingRaises, {}))
            if (windows.count(w) && !stubborn.count(w)) front = windows.at(w);
    }
    bool activate(pid_t pid) override {
        activations.push_back(pid);
        for (const auto& [id, app] : windows)
            if (pid != 0 && app.pid == pid && !stubborn.count(id)) {
                front = app;
                return true;
            }
        return false;
    }
};

// The paste chord, and the window that had the focus when it was sent.
class PasteKeys : public PasteKeystroke {
public:
    explicit PasteKeys(FakeDesktop& desktop) : desktop_(desktop) {}
    std::vector<unsigned long> into;
    // The window that got the chord reads the text a moment later.
    Clock* clock = nullptr;
    ClipboardOwner* readFrom = nullptr;
    std::vector<std::unique_ptr<Timer>> reads;
    bool sendPaste(PasteChord) override {
        into.push_back(desktop_.front ? desktop_.front->window : 0);
        if (clock && readFrom)
            reads.push_back(clock->singleShot(0.005, [this] {
                if (readFrom->onTextRequested) readFrom->onTextRequested(1);
            }));
        return true;
    }

private:
    FakeDesktop& desktop_;
};

const FrontApplication editor{editorPid, 0x100001, "Kate"};
const FrontApplication chat{5151, 0x200001, "Chat"};
const FrontApplication remote{0, 0x300001, "Emacs"}; // a remote client: no _NET_WM_PID
const FrontApplication ourWindow{ownPid, 0x400001, "talvora", true};
const FrontApplication ourWindowNoPid{0, 0x400002, "talvora", true}; // ours, judged by the window

class HoldTarget : public ControllerTest {
public:
    using ControllerTest::advance;
    using ControllerTest::app;
    using ControllerTest::clipboardFallback;
    std::shared_ptr<FakeDesktop> desktop = std::make_shared<FakeDesktop>();
    PasteKeys keys{*desktop};

    void SetUp() override {
        ControllerTest::SetUp();
        front = desktop;
        identities[chat.pid] = "chat-1";
        for (const auto& w : {editor, chat, remote, ourWindow, ourWindowNoPid}) desktop->open(w);
    }

    void start() {
        installModel();
        auto s = services();
        keys.clock = &clock;
        keys.readFrom = &clipboardOwner;
        s.makePasteRoad = [this](FrontApplicationTracker* windows) {
            return std::make_unique<PasteRoad>(clipboardStore, clipboardOwner, keys, clock, windows);
        };
        app = std::make_unique<AppState>(*history, true, s);
        ASSERT_TRUE(waitUntil([&] { return app->engineState() == EngineState::ready; }));
        ASSERT_TRUE(waitUntil([&] { return audio.streaming() && !app->isStartingAudioCapture(); }));
    }

    // A hold dictated in `window` and released: its row is stored, its paste is still to come.
    void dictateInAndRelease(unsigned long window) {
        const size_t before = rows().size();
        desktop->bringUp(window);
        dictate();
        speak(0.5);
        app->holdKeyUp();
        ASSERT_TRUE(waitUntil([&] { return rows().size() == before + 1; }, 10));
    }

    // Key up, the recognition, the waits before the paste and the inserter's wait for the focus.
    void releaseAndDeliver() {
        app->holdKeyUp();
        ASSERT_TRUE(waitUntil([&] { return !rows().empty(); }, 10));
        advance(0.3);
        advanceUntil([&] { return !app->pasteRoad()->waitingForFocus(); });
        advance(0.05);
    }

    std::string hintText() {
        spinFor(0.01);
        auto* w = overlay->bubbleWindow();
        return w && !w->hintLabel()->isHidden() ? w->hintLabel()->text().toStdString() : std::string();
    }
    void screenshot(const std::string& name) {
        const QString shots = QStringLiteral(TALVORA_BINARY_DIR "/artefacts/controller");
        QDir().mkpath(shots);
        if (auto* w = overlay->bubbleWindow()) w->grab().save(shots + "/" + QString::fromStdString(name) + ".png");
    }
};

struct Row {
    const char* name;
    std::vector<FrontApplication> upBefore;     // brought up in this order before the key goes down
    std::function<void(HoldTarget&)> beforeKey; // then this (may be empty)
    std::function<void(HoldTarget&)> during;    // while the hold records (may be empty)
    std::vector<unsigned long> raisedAtStart;   // raised at key-down
    unsigned long pastedInto;                   // 0: not pasted
    std::string overlay, hint;                  // where the bubble ends
};

void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

const std::string failedText = "No text field is focused";

const Row rows[] = {
    {"WindowWithAPid", {chat, editor}, nullptr, nullptr, {editor.window}, editor.window, "hello world", "Transcript"},
    // The front window names no process: it is still the target, not the chat window before it.
    {"WindowWithoutAPidAfterAnother",
     {chat, remote},
     nullptr,
     nullptr,
     {remote.window},
     remote.window,
     "hello world",
     "Transcript"},
    // Our window in front: the last other window, also one that names no process.
    {"OurWindowAfterOneWithoutAPid",
     {chat, remote, ourWindow},
     nullptr,
     nullptr,
     {remote.window},
     remote.window,
     "hello world",
     "Transcript"},
    // Our own window is judged by the window, not by a pid it may lack.
    {"OurWindowWithoutAPid",
     {chat, ourWindowNoPid},
     nullptr,
     nullptr,
     {chat.window},
     chat.window,
     "hello world",
     "Transcript"},
    // The remembered window has closed while its program runs on with another window: that one is
    // not raised, nor anything else; the text goes where the focus is.
    {"RememberedWindowClosedWhileItsProcessLives",
     {chat, editor, ourWindow},
     [](HoldTarget& t) {
         t.desktop->open(FrontApplication{editorPid, 0x100002, "Kate"});
         t.desktop->close(editor.window);
     },
     nullptr,
     {},
     ourWindow.window,
     "hello world",
     "Transcript"},
    // The remembered window has closed and its id came back on another program: nothing is
    // raised, least of all the chat window before it; the text goes where the focus is.
    {"RememberedWindowWithoutAPidClosed",
     {chat, remote, ourWindow},
     [](HoldTarget& t) {
         t.desktop->close(remote.window);
         t.desktop->open(FrontApplication{0, remote.window, "Other"});
     },
     nullptr,
     {},
     ourWindow.window,
     "hello world",
     "Transcript"},
    // The user moved on to the chat window; the target never takes the focus back.
    {"TargetNeverTakesTheFocus",
     {chat, editor},
     nullptr,
     [](HoldTarget& t) {
         t.desktop->stubborn.insert(editor.window);
         t.desktop->bringUp(chat.window);
     },
     {editor.window},
     0,
     failedText,
     "Copied to Clipboard"},
    {"TargetClosedDuringTheHold",
     {chat, editor},
     nullptr,
     [](HoldTarget& t) {
         t.desktop->close(editor.window);
         t.desktop->bringUp(chat.window);
     },
     {editor.window},
     0,
     failedText,
     "Copied to Clipboard"},
};

class HoldTargetRow : public HoldTarget, public ::testing::WithParamInterface<Row> {};

TEST_P(HoldTargetRow, TheTextGoesToTheWindowInFrontAtKeyDownOrWaitsOnTheClipboard) {
    const Row& row = GetParam();
    start();
    for (const auto& w : row.upBefore) desktop->bringUp(w.window);
    if (row.beforeKey) row.beforeKey(*this);
    desktop->raised.clear();
    desktop->activations.clear();
    dictate();
    EXPECT_EQ(desktop->raised, row.raisedAtStart);
    EXPECT_TRUE(desktop->activations.empty()); // by window, never by a process's newest one
    speak(0.5);
    if (row.during) row.during(*this);
    releaseAndDeliver();

    ASSERT_EQ(rows().size(), 1u); // what was said is kept either way
    EXPECT_EQ(rows()[0].text, "hello world");
    if (row.pastedInto) {
        EXPECT_EQ(keys.into, std::vector<unsigned long>{row.pastedInto});
        EXPECT_TRUE(clipboardFallback.empty());
    } else {
        EXPECT_TRUE(keys.into.empty()) << keys.into.front(); // never into whatever else is in front
        EXPECT_EQ(clipboardFallback, std::vector<std::string>{"hello world"});
        EXPECT_TRUE(noticed("Copied to Clipboard", failedText));
    }
    EXPECT_EQ(overlayText(), row.overlay);
    EXPECT_EQ(hintText(), row.hint);
    screenshot(std::string("target-") + row.name);
}

INSTANTIATE_TEST_SUITE_P(Desktops, HoldTargetRow, ::testing::ValuesIn(rows),
                         [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

// Typing with AltGr in one of our windows: a chord early or late in the first second raises no
// other window, hides nothing, shows nothing and asks the model nothing; the key held alone is a
// dictation, and only then is the last other window raised.
TEST_F(HoldTarget, OurWindowInFrontIsLeftAloneByAChord) {
    struct Case {
        const char* name;
        double chordAt; // seconds after the key-down; 0: held alone
    };
    const Case cases[] = {{"chord at 0.05 s", 0.05}, {"chord at 0.5 s", 0.5}, {"held alone", 0}};
    auto model = loader.model(baselineRepo);
    model->setPreviewText("typed");
    start();
    int popupHides = 0;
    QObject::connect(app.get(), &AppState::hidePopupWindowRequested, [&] { ++popupHides; });
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        desktop->bringUp(chat.window);
        desktop->bringUp(ourWindow.window);
        speak(1.0); // background listening: a second of pre-roll
        desktop->raised.clear();
        popupHides = 0;
        clearNotices();
        overlay->hide();
        advance(0.5);
        const int cycles = model->previewCycles(), recognitions = model->recognitions();
        app->holdKeyDown();
        if (c.chordAt > 0) {
            advance(c.chordAt);
            speak(0.5);
            app->holdKeyChorded();
            advance(1.5);
            app->holdKeyUp();
            spinFor(0.2);
            EXPECT_TRUE(desktop->raised.empty());
            EXPECT_EQ(popupHides, 0);
            EXPECT_FALSE(overlay->bubbleVisible()) << overlayText();
            EXPECT_TRUE(notices().empty());
            // The preview recognised from the key-down; the chord cancelled it: no whole recognition.
            EXPECT_LE(model->previewCycles() - cycles, 2);
            EXPECT_EQ(model->recognitions(), recognitions);
            EXPECT_EQ(desktop->front->window, ourWindow.window);
        } else {
            advance(1.05);
            EXPECT_EQ(desktop->raised, std::vector<unsigned long>{chat.window});
            EXPECT_EQ(popupHides, 1);
            EXPECT_TRUE(overlay->bubbleVisible()); // "Listening...", or the preview of the pre-roll
            screenshot("target-our-window-held-alone");
            app->holdKeyChorded(); // past the first second: kept, not pasted
            ASSERT_TRUE(waitUntil([&] { return !rows().empty(); }, 10));
        }
        EXPECT_TRUE(keys.into.empty());
    }
}

// A tap of the hold key alone in one of our windows is a dictation known only as the key comes
// up: nothing is raised then. A tap that gives no text leaves the focus in our window with the
// bubble saying so; one that gives a text is pasted into the last other window, which only the
// paste raises.
TEST_F(HoldTarget, OurWindowInFrontKeepsTheFocusUntilATapGivesAText) {
    struct Case {
        const char* name;
        double releasedAt; // seconds after the key-down
        std::string said;  // what the model makes of it; empty: no speech
    };
    const Case cases[] = {{"tap at 0.08 s, no speech", 0.08, ""},
                          {"tap at 0.5 s, no speech", 0.5, ""},
                          {"tap at 0.08 s, speech", 0.08, "hello world"},
                          {"tap at 0.5 s, speech", 0.5, "hello world"}};
    auto model = loader.model(baselineRepo);
    start();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        model->succeedWith(c.said);
        desktop->bringUp(chat.window);
        desktop->bringUp(ourWindow.window);
        desktop->raised.clear();
        desktop->activations.clear();
        keys.into.clear();
        clearNotices();
        overlay->hide();
        advance(0.5);
        const size_t before = rows().size();
        app->holdKeyDown();
        advance(c.releasedAt);
        speak(0.75); // a tap's worth of sound; what it says is the model's
        app->holdKeyUp();
        spinFor(0.05);
        EXPECT_TRUE(desktop->raised.empty()); // nothing comes up before there is a text
        EXPECT_EQ(desktop->front->window, ourWindow.window);
        if (c.said.empty()) {
            ASSERT_TRUE(waitNoticed("No Transcript", "No speech detected.", 10));
            EXPECT_EQ(overlayText(), "No speech detected");
            advance(1.0);
            EXPECT_TRUE(desktop->raised.empty());
            EXPECT_EQ(desktop->front->window, ourWindow.window);
            EXPECT_TRUE(keys.into.empty());
            EXPECT_EQ(rows().size(), before);
        } else {
            ASSERT_TRUE(waitUntil([&] { return rows().size() == before + 1; }, 10)) << overlayText();
            advance(0.3);
            advanceUntil([&] { return !app->pasteRoad()->waitingForFocus(); });
            advance(0.05);
            EXPECT_EQ(desktop->raised, std::vector<unsigned long>{chat.window}); // by the paste
            EXPECT_EQ(keys.into, std::vector<unsigned long>{chat.window});
            EXPECT_EQ(overlayText(), "hello world");
        }
        EXPECT_TRUE(desktop->activations.empty());
    }
    EXPECT_TRUE(clipboardFallback.empty());
}

// Two holds in a row, the user clicking into the chat window between them: the first paste is
// still waiting for the editor's focus when the key goes down again. Each text reaches the window
// in front at its own key-down, the second hold's window is raised only after the first paste,
// and nothing is left on the clipboard.
TEST_F(HoldTarget, TwoHoldsInARowEachPasteWhereTheyBegan) {
    start();
    ASSERT_NO_FATAL_FAILURE(dictateInAndRelease(editor.window));
    desktop->bringUp(chat.window);
    desktop->lagging = true; // the editor comes up late
    advance(0.3);
    ASSERT_TRUE(app->pasteRoad()->waitingForFocus());
    desktop->raised.clear();
    keyDown();
    advance(0.1);
    desktop->catchUp();
    advance(1.0);
    EXPECT_EQ(keys.into, std::vector<unsigned long>{editor.window});
    // After the first paste: given back to the user, then raised for the second hold.
    EXPECT_EQ(desktop->raised, (std::vector<unsigned long>{chat.window, chat.window}));
    EXPECT_EQ(overlayText(), "Listening...");
    speak(0.5);
    releaseAndDeliver();
    ASSERT_EQ(rows().size(), 2u);
    EXPECT_EQ(keys.into, (std::vector<unsigned long>{editor.window, chat.window}));
    EXPECT_TRUE(clipboardFallback.empty());
    EXPECT_FALSE(noticed("Copied to Clipboard"));
    EXPECT_EQ(overlayText(), "hello world");
    screenshot("target-two-holds-in-a-row");
}

// A key-down while the first paste has raised its window and waits for its focus: the second
// hold's window is the one the user had in front, not the one our paste raised; and the first
// paste, landing while the second hold records, does not replace its "Listening...".
TEST_F(HoldTarget, AKeyDownDuringAPasteTargetsTheUsersWindow) {
    start();
    ASSERT_NO_FATAL_FAILURE(dictateInAndRelease(editor.window));
    desktop->bringUp(chat.window);
    desktop->unfocused.insert(editor.window); // it comes up, its focus follows later
    advance(0.3);
    ASSERT_TRUE(app->pasteRoad()->waitingForFocus());
    ASSERT_EQ(desktop->front->window, editor.window);
    keyDown();
    advance(1.05);
    EXPECT_EQ(overlayText(), "Listening...");
    desktop->unfocused.clear();
    advance(0.1);
    EXPECT_EQ(keys.into, std::vector<unsigned long>{editor.window});
    EXPECT_EQ(desktop->raised.back(), chat.window); // the second hold's, after the first paste
    EXPECT_EQ(overlayText(), "Listening...");
    screenshot("target-first-paste-during-the-second-hold");
    speak(0.5);
    releaseAndDeliver();
    ASSERT_EQ(rows().size(), 2u);
    EXPECT_EQ(keys.into, (std::vector<unsigned long>{editor.window, chat.window}));
    EXPECT_TRUE(clipboardFallback.empty());
}

// The user goes to another window as the text is on its way: the paste raises the hold's window
// for its text, then gives the front back to the window the user went to, where the next hold
// pastes. A user who stayed finds nothing raised after the paste.
TEST_F(HoldTarget, TheWindowTheUserWentToComesBackAfterThePaste) {
    struct Case {
        const char* name;
        double goesAfter; // seconds after the text is chosen; < 0: stays in the editor
        std::vector<unsigned long> raised; // by the first hold's delivery, in order
    };
    const Case cases[] = {
        {"before the paste begins", 0.0, {editor.window, chat.window}},
        // The editor still had the focus, so its text went in without a raise; the user's move stands.
        {"right after the paste", 0.1, {}},
        {"stays in the editor", -1.0, {}}, // a window that has the focus is not raised
    };
    start();
    size_t delivered = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(dictateInAndRelease(editor.window));
        desktop->raised.clear();
        if (c.goesAfter >= 0) {
            advance(c.goesAfter);
            desktop->bringUp(chat.window);
        }
        advanceUntil([&] { return !app->pasteRoad()->waitingForFocus() && !keys.into.empty(); });
        advance(0.3);
        ++delivered;
        ASSERT_EQ(keys.into, std::vector<unsigned long>{editor.window});
        EXPECT_EQ(desktop->raised, c.raised);
        EXPECT_EQ(desktop->front->window, c.goesAfter >= 0 ? chat.window : editor.window);
        if (c.goesAfter >= 0) {
            // The next hold, once the first paste is done, is the user's in that window.
            keys.into.clear();
            dictate();
            speak(0.5);
            releaseAndDeliver();
            ++delivered;
            EXPECT_EQ(keys.into, std::vector<unsigned long>{chat.window});
        }
        keys.into.clear();
        ASSERT_EQ(rows().size(), delivered);
    }
    EXPECT_TRUE(clipboardFallback.empty());
}

// With smart rewrite the queue pastes: a paste that did not happen is told as on the plain path,
// and the bubble is not replaced by the rewritten text as if it had been pasted.
TEST_F(HoldTarget, RewriteThatCannotBePastedSaysItIsOnTheClipboard) {
    FakeChatService service;
    service.script({FakeChatService::chat("Hello, world!")});
    chatBaseURL = service.baseURL();
    start();
    app->setSmartEditEnabled(true);
    desktop->bringUp(editor.window);
    keyDown();
    speak(0.5);
    desktop->stubborn.insert(editor.window);
    desktop->bringUp(chat.window);
    app->holdKeyUp();
    ASSERT_TRUE(waitUntil([&] { return !rows().empty(); }, 10));
    advance(0.3);
    advanceUntil([&] { return !app->pasteRoad()->waitingForFocus() && !app->rewriteQueue().isBusy(); });
    advance(0.05);
    EXPECT_EQ(rows()[0].text, "Hello, world!");
    EXPECT_TRUE(keys.into.empty());
    EXPECT_EQ(clipboardFallback, std::vector<std::string>{"Hello, world!"});
    EXPECT_EQ(overlayText(), failedText);
    EXPECT_EQ(hintText(), "Copied to Clipboard");
    screenshot("target-rewrite-not-pasted");
}

} // namespace
} // namespace talvora::test
