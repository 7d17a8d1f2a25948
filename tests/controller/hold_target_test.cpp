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
        if (!stubborn.count(window)) front = windows.at(window);
        return true;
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
    bool sendPaste(PasteChord) override {
        into.push_back(desktop_.front ? desktop_.front->window : 0);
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
        s.makeTextInserter = [this] {
            return std::make_unique<TextInserter>(clipboardStore, clipboardOwner, keys, clock, desktop.get());
        };
        app = std::make_unique<AppState>(*history, true, s);
        ASSERT_TRUE(waitUntil([&] { return app->engineState() == EngineState::ready; }));
        ASSERT_TRUE(waitUntil([&] { return audio.streaming() && !app->isStartingAudioCapture(); }));
    }

    // Key up, the recognition, the waits before the paste and the inserter's wait for the focus.
    void releaseAndDeliver() {
        app->holdKeyUp();
        ASSERT_TRUE(waitUntil([&] { return !rows().empty(); }, 10));
        advance(0.3);
        advanceUntil([&] { return !app->textInserter()->waitingForFocus(); });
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
    keyDown();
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
    advanceUntil([&] { return !app->textInserter()->waitingForFocus() && !app->rewriteQueue().isBusy(); });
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
