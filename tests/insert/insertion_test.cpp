// Text insertion: when the user's clipboard comes back (fakes and a manual clock), and pasting
// into a real front-application window on the harness's X server, with the overlay up.
#include "base/Clock.h"
#include "output/insert/PasteChordChoice.h"
#include "output/insert/TextInserter.h"
#include "output/overlay/OverlayManager.h"
#include "platform/x11/X11ClipboardSnapshot.h"
#include "platform/x11/X11Connection.h"
#include "platform/x11/X11ErrorFilter.h"
#include "platform/x11/X11FrontApplicationTracker.h"
#include "support/FakeX11ClipboardOwner.h"
#include "support/Harness.h"
#include "support/X11TestTools.h"

#include <QClipboard>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <gtest/gtest.h>
#include <set>

#include "support/FrontAppWindows.h"

using namespace talvora;
using talvora::test::readFile;
using talvora::test::waitUntil;
using talvora::test::windowsOf;

namespace {

struct FakeStore : ClipboardStore {
    ClipboardSnapshot current;
    bool readWhole = true; // false: a bound cut the snapshot short, `current` is what was read
    int restores = 0;
    ClipboardRead snapshot() override { return {current, readWhole}; }
    void restore(const ClipboardSnapshot& s) override {
        current = s;
        ++restores;
    }
};

struct FakeOwner : ClipboardOwner {
    bool owning = false;
    bool canOwn = true;
    QByteArray served;
    bool own(const QByteArray& t) override {
        if (!canOwn) return false;
        served = t;
        owning = true;
        return true;
    }
    bool owns() const override { return owning; }
    QByteArray text() const override { return served; }
    // Windows of one client share the id's upper bits, as on X.
    bool requestorBelongsTo(unsigned long requestor, unsigned long window) const override {
        return requestor >> 16 == window >> 16;
    }
    void request(unsigned long requestor = 0x10001) { onTextRequested(requestor); }
    void takenByOther() {
        owning = false;
        onLost();
    }
};

struct FakeKeys : PasteKeystroke {
    bool ok = true;
    int sent = 0;
    std::vector<PasteChord> chords;
    bool sendPaste(PasteChord chord) override { return ++sent, chords.push_back(chord), ok; }
};

// The window manager: activating a window makes it active unless it is stubborn.
struct FakeTracker : FrontApplicationTracker {
    std::optional<FrontApplication> active;
    std::vector<FrontApplication> windows;
    std::set<unsigned long> stubborn;
    std::vector<unsigned long> activations;
    std::optional<FrontApplication> frontmost() override { return active; }
    std::optional<FrontApplication> lastExternal() const override { return active; }
    bool activate(pid_t) override { return false; }
    bool activateWindow(unsigned long w) override {
        activations.push_back(w);
        for (const auto& app : windows)
            if (app.window == w) {
                if (!stubborn.count(w)) active = app;
                return true;
            }
        return false;
    }
};

struct Rig {
    FakeStore store, primaryStore;
    FakeOwner owner, primaryOwner;
    FakeKeys keys;
    ManualClock clock;
    FakeTracker tracker;
    TextInserter inserter{store, owner, keys, clock, &tracker, {&primaryStore, &primaryOwner}};
    // The store's restore stands for another owner taking the selection.
    Rig() {
        store.current = {{"text/plain", "secret"}, {"text/html", "<b>secret</b>"}};
        primaryStore.current = {{"text/plain", "selected words"}};
    }
};

const ClipboardSnapshot userClip = {{"text/plain", "secret"}, {"text/html", "<b>secret</b>"}};

bool hasXclip() { return !QStandardPaths::findExecutable("xclip").isEmpty(); }

// The clipboard (or another selection) as another client reads it (a clipboard-history tool). The
// loop keeps running meanwhile, so our own owner can answer.
QByteArray readByAnotherClient(const QString& selection = QStringLiteral("clipboard")) {
    QProcess p;
    p.start("xclip", {"-selection", selection, "-o"});
    if (!p.waitForStarted(5000)) return "<xclip did not start>";
    waitUntil([&] { return p.state() == QProcess::NotRunning; }, 10);
    return p.readAllStandardOutput();
}

// Another client owns the clipboard with these bytes until someone takes it over.
std::unique_ptr<QProcess> ownByAnotherClient(const QByteArray& bytes) {
    auto p = std::make_unique<QProcess>();
    p->start("xclip", {"-selection", "clipboard", "-i", "-quiet"});
    if (!p->waitForStarted(5000)) return nullptr;
    p->write(bytes);
    p->closeWriteChannel();
    waitUntil([&] { return readByAnotherClient() == bytes; }, 10);
    return p;
}

// An insertion into a target, run to its answer: the manual clock moved in the inserter's steps
// (the fakes), or the event loop turned (the real desktop).
InsertionResult insertInto(TextInserter& inserter, const std::string& text, const FrontApplication& target,
                           ManualClock* clock = nullptr) {
    std::optional<InsertionResult> result;
    inserter.insert(text, target, [&](InsertionResult r) { result = std::move(r); });
    for (int i = 0; !result && i < 1000; ++i) {
        if (clock)
            clock->advance(TextInserter::focusCheckSeconds);
        else
            talvora::test::spinFor(0.01);
    }
    return result ? *result : InsertionResult::failure(InsertionError::unknown("no answer"));
}

} // namespace

TEST(TextInserterTest, RestoresOnlyAfterTheTargetReadOurText) {
    Rig r;
    ASSERT_TRUE(r.inserter.insert("hello").isSuccess());
    EXPECT_EQ(r.owner.served, "hello");
    EXPECT_EQ(r.keys.sent, 1);
    r.clock.advance(5.0); // a slow target: no read yet, nothing restored
    EXPECT_EQ(r.store.restores, 0);
    r.owner.request();
    r.clock.advance(0.3);
    r.owner.request(); // asks again: the grace time starts over
    r.clock.advance(0.3);
    EXPECT_EQ(r.store.restores, 0);
    r.clock.advance(0.06);
    EXPECT_EQ(r.store.restores, 1);
    EXPECT_EQ(r.store.current, userClip); // every format, in order
    EXPECT_FALSE(r.inserter.restorePending());
}

TEST(TextInserterTest, SafetyTimeoutRestoresWhenNobodyReads) {
    Rig r;
    ASSERT_TRUE(r.inserter.insert("x").isSuccess());
    r.clock.advance(TextInserter::restoreSafetySeconds - 0.01);
    EXPECT_EQ(r.store.restores, 0);
    r.clock.advance(0.02);
    EXPECT_EQ(r.store.restores, 1);
}

TEST(TextInserterTest, AnotherOwnerWinsOverTheRestore) {
    Rig r;
    ASSERT_TRUE(r.inserter.insert("x").isSuccess());
    r.owner.request();
    r.owner.takenByOther();
    r.clock.advance(10);
    EXPECT_EQ(r.store.restores, 0);
}

TEST(TextInserterTest, SecondInsertionKeepsTheUsersOriginal) {
    Rig r;
    ASSERT_TRUE(r.inserter.insert("first").isSuccess());
    r.clock.advance(0.1);
    ASSERT_TRUE(r.inserter.insert("second").isSuccess());
    EXPECT_EQ(r.owner.served, "second");
    r.owner.request();
    r.clock.advance(1.0);
    EXPECT_EQ(r.store.restores, 1);
    EXPECT_EQ(r.store.current, userClip);
}

TEST(TextInserterTest, EmptyClipboardAndFailedKeystroke) {
    {
        Rig r;
        r.store.current.clear();
        ASSERT_TRUE(r.inserter.insert("").isSuccess()); // empty text: still pasted
        EXPECT_EQ(r.owner.served, "");
        r.owner.request();
        r.clock.advance(10);
        EXPECT_EQ(r.store.restores, 0); // nothing to give back: the transcript stays
        EXPECT_TRUE(r.owner.owns());
    }
    {
        Rig r;
        r.keys.ok = false;
        InsertionResult res = r.inserter.insert("kept");
        ASSERT_FALSE(res.isSuccess());
        EXPECT_EQ(res.error()->kind(), InsertionError::Kind::simulationFailed);
        EXPECT_EQ(res.error()->description(), "Failed to simulate keyboard input");
        r.owner.request();
        r.clock.advance(10);
        EXPECT_EQ(r.store.restores, 0); // the text stays on the clipboard
        EXPECT_EQ(r.owner.served, "kept");
    }
    EXPECT_EQ(InsertionError::unknown("boom").description(), "boom");
}

TEST(TextInserterTest, PastesIntoTheHoldsWindowWithItsChord) {
    const FrontApplication editor{100, 0x10001, "Kate"}, editorSecond{100, 0x10002, "Kate"},
        terminal{200, 0x20001, "Lxterminal"}, browser{300, 0x30001, "firefox"};
    Rig r;
    r.tracker.windows = {editor, editorSecond, terminal, browser};
    r.tracker.active = browser; // the user moved on after the hold
    ASSERT_TRUE(insertInto(r.inserter, "one", editor, &r.clock).isSuccess());
    EXPECT_EQ(r.tracker.activations, std::vector<unsigned long>{editor.window}); // that window, not the process
    EXPECT_EQ(r.tracker.frontmost(), editor);
    ASSERT_TRUE(insertInto(r.inserter, "two", terminal, &r.clock).isSuccess());
    r.tracker.active.reset();
    ASSERT_TRUE(r.inserter.insert("three").isSuccess()); // no target, nothing in front: Ctrl+V as it is
    EXPECT_EQ(r.keys.chords, (std::vector<PasteChord>{PasteChord::ctrlV, PasteChord::ctrlShiftV, PasteChord::ctrlV}));

    struct Case {
        const char* wmClass;
        PasteChord chord;
    };
    for (Case c : {Case{"Lxterminal", PasteChord::ctrlShiftV}, Case{"gnome-terminal-server", PasteChord::ctrlShiftV},
                   Case{"XFCE4-TERMINAL", PasteChord::ctrlShiftV}, Case{"kitty", PasteChord::ctrlShiftV},
                   Case{"XTerm", PasteChord::shiftInsert}, Case{"UXTerm", PasteChord::shiftInsert},
                   Case{"URxvt", PasteChord::shiftInsert}, Case{"terminal-notes", PasteChord::ctrlV},
                   Case{"", PasteChord::ctrlV}})
        EXPECT_EQ(pasteChordForWindowClass(c.wmClass), c.chord) << c.wmClass;
}

TEST(TextInserterTest, XtermPastesPrimaryWhichComesBackLikeTheClipboard) {
    const FrontApplication xterm{400, 0x40001, "XTerm"};
    {
        Rig r;
        r.tracker.windows = {xterm};
        ASSERT_TRUE(insertInto(r.inserter, "dictated", xterm, &r.clock).isSuccess());
        EXPECT_EQ(r.keys.chords, std::vector<PasteChord>{PasteChord::shiftInsert});
        EXPECT_EQ(r.owner.served, "dictated");
        EXPECT_EQ(r.primaryOwner.served, "dictated");
        r.primaryOwner.request(0x50001); // another client's read does not count
        r.clock.advance(1);
        EXPECT_EQ(r.store.restores + r.primaryStore.restores, 0);
        r.primaryOwner.request(0x40007); // xterm's own read of PRIMARY is the paste
        r.clock.advance(TextInserter::restoreGraceSeconds + 0.01);
        EXPECT_EQ(r.store.current, userClip);
        EXPECT_EQ(r.primaryStore.current, (ClipboardSnapshot{{"text/plain", "selected words"}}));
        EXPECT_EQ(r.primaryStore.restores, 1);
        EXPECT_FALSE(r.inserter.restorePending());
    }
    {
        // The user selects something else meanwhile: that selection stays, the clipboard comes back.
        Rig r;
        r.tracker.windows = {xterm};
        ASSERT_TRUE(insertInto(r.inserter, "dictated", xterm, &r.clock).isSuccess());
        r.primaryOwner.takenByOther();
        EXPECT_TRUE(r.inserter.restorePending());
        r.clock.advance(TextInserter::restoreSafetySeconds + 0.01);
        EXPECT_EQ(r.primaryStore.restores, 0);
        EXPECT_EQ(r.store.restores, 1);
    }
    {
        // A later paste into an editor keeps the user's PRIMARY due for its restore.
        const FrontApplication editor{100, 0x10001, "Kate"};
        Rig r;
        r.tracker.windows = {xterm, editor};
        ASSERT_TRUE(insertInto(r.inserter, "one", xterm, &r.clock).isSuccess());
        ASSERT_TRUE(insertInto(r.inserter, "two", editor, &r.clock).isSuccess());
        EXPECT_EQ(r.primaryOwner.served, "one");
        r.owner.request(0x10003);
        r.clock.advance(TextInserter::restoreGraceSeconds + 0.01);
        EXPECT_EQ(r.store.current, userClip);
        EXPECT_EQ(r.primaryStore.current, (ClipboardSnapshot{{"text/plain", "selected words"}}));
    }
}

TEST(TextInserterTest, WithoutPrimaryAnXtermIsNotPastedIntoAndTheTextStaysOnTheClipboard) {
    const FrontApplication xterm{400, 0x40001, "XTerm"};
    auto check = [&](Rig& r, TextInserter& inserter) {
        r.tracker.windows = {xterm};
        InsertionResult res = insertInto(inserter, "kept", xterm, &r.clock);
        ASSERT_FALSE(res.isSuccess());
        EXPECT_EQ(res.error()->kind(), InsertionError::Kind::clipboardFailed);
        EXPECT_EQ(r.keys.sent, 0); // Ctrl+V would reach the shell as a control character
        EXPECT_EQ(r.owner.served, "kept");
        r.clock.advance(30);
        EXPECT_EQ(r.store.restores, 0);
        EXPECT_FALSE(inserter.restorePending());
    };
    {
        Rig r;
        r.primaryOwner.canOwn = false; // PRIMARY could not be taken
        check(r, r.inserter);
    }
    {
        Rig r; // no PRIMARY selection at all
        TextInserter noPrimary{r.store, r.owner, r.keys, r.clock, &r.tracker};
        check(r, noPrimary);
    }
}

TEST(TextInserterTest, ATargetThatStaysBehindGetsNoPasteAndTheTextStays) {
    const FrontApplication editor{100, 0x10001, "Kate"}, other{300, 0x30001, "firefox"};
    for (bool known : {true, false}) {
        Rig r;
        r.tracker.windows = {other};
        if (known) {
            r.tracker.windows.push_back(editor);
            r.tracker.stubborn = {editor.window};
        }
        r.tracker.active = other;
        InsertionResult res = insertInto(r.inserter, "kept for the user", editor, &r.clock);
        ASSERT_FALSE(res.isSuccess()) << known;
        EXPECT_EQ(res.error()->kind(), InsertionError::Kind::noFocusedElement);
        EXPECT_EQ(r.keys.sent, 0); // never into whatever else is in front
        EXPECT_EQ(r.owner.served, "kept for the user");
        r.clock.advance(30);
        EXPECT_EQ(r.store.restores, 0);
        EXPECT_FALSE(r.inserter.restorePending());
    }
}

// The wait for a target that is slow to come up runs on the main loop: insert() returns at once,
// the windows go on meanwhile, and insertions made during the wait follow in their order.
TEST(TextInserterTest, TheWaitForTheFocusIsATimerStepAndLaterInsertionsFollowInOrder) {
    const FrontApplication editor{100, 0x10001, "Kate"}, terminal{200, 0x20001, "Lxterminal"},
        other{300, 0x30001, "firefox"};
    Rig r;
    r.tracker.windows = {editor, terminal, other};
    r.tracker.active = other;
    r.tracker.stubborn = {editor.window}; // the window manager is slow to raise it
    std::vector<std::string> answers;
    auto record = [&](const char* name) {
        return [&answers, name](InsertionResult res) {
            answers.push_back(std::string(name) + (res.isSuccess() ? "|ok" : "|failed"));
        };
    };
    r.inserter.insert("one", editor, record("one"));
    r.inserter.insert("two", terminal, record("two"));
    EXPECT_TRUE(answers.empty()); // returned at once, still waiting
    EXPECT_TRUE(r.inserter.waitingForFocus());
    r.clock.advance(0.5);
    EXPECT_EQ(r.keys.sent, 0); // nothing pasted into the window in front meanwhile
    r.tracker.active = editor; // it comes up now
    r.clock.advance(TextInserter::focusCheckSeconds);
    EXPECT_EQ(answers, (std::vector<std::string>{"one|ok", "two|ok"}));
    EXPECT_EQ(r.keys.chords, (std::vector<PasteChord>{PasteChord::ctrlV, PasteChord::ctrlShiftV}));
    EXPECT_EQ(r.tracker.activations, (std::vector<unsigned long>{editor.window, terminal.window}));
    EXPECT_FALSE(r.inserter.waitingForFocus());

    // One that never comes up fails at the end of the wait; the next one then goes ahead.
    answers.clear();
    r.tracker.active = other;
    r.inserter.insert("three", editor, record("three"));
    r.inserter.insert("four", terminal, record("four"));
    r.clock.advance(TextInserter::activationWaitSeconds - 0.05);
    EXPECT_TRUE(answers.empty());
    r.clock.advance(0.1);
    EXPECT_EQ(answers, (std::vector<std::string>{"three|failed", "four|ok"}));
    EXPECT_EQ(r.keys.sent, 3);
}

TEST(TextInserterTest, OnlyTheTargetsReadsStartTheRestore) {
    const FrontApplication editor{100, 0x10001, "Kate"};
    Rig r;
    r.tracker.windows = {editor};
    ASSERT_TRUE(insertInto(r.inserter, "mine", editor, &r.clock).isSuccess());
    r.owner.request(0x50007); // a clipboard-history tool reads every new selection at once
    r.clock.advance(5);
    EXPECT_EQ(r.store.restores, 0);
    r.owner.request(0x1000a); // the editor's own clipboard window
    r.clock.advance(TextInserter::restoreGraceSeconds + 0.01);
    EXPECT_EQ(r.store.restores, 1);
    EXPECT_EQ(r.store.current, userClip);
}

TEST(TextInserterTest, RestoreNowOnQuit) {
    Rig r;
    r.inserter.restorePendingClipboardNow(); // nothing pending: nothing happens
    EXPECT_EQ(r.store.restores, 0);
    ASSERT_TRUE(r.inserter.insert("x").isSuccess());
    r.inserter.restorePendingClipboardNow();
    EXPECT_EQ(r.store.restores, 1);
    EXPECT_EQ(r.store.current, userClip);
    EXPECT_FALSE(r.inserter.restorePending());
    r.clock.advance(10);
    EXPECT_EQ(r.store.restores, 1);
}

// A snapshot that a bound cut short is not an empty clipboard: what was read comes back, and the
// caller hears what could not.
TEST(TextInserterTest, AClipboardReadInPartGivesBackWhatWasReadAndSaysSo) {
    using Loss = TextInserter::ContentsLoss;
    struct Case {
        const char* name;
        ClipboardSnapshot read;
        bool whole;
        ClipboardSnapshot after; // on the clipboard once the restore has run
        std::optional<Loss> said;
    } cases[] = {
        {"read whole", userClip, true, userClip, std::nullopt},
        {"empty clipboard", {}, true, {}, std::nullopt},
        {"nothing read", {}, false, {}, Loss::whole},
        {"text read, image cut off", {{"text/plain", "secret"}}, false, {{"text/plain", "secret"}}, Loss::part},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig r;
        r.store.current = c.read;
        r.store.readWhole = c.whole;
        std::vector<Loss> said;
        r.inserter.onContentsNotKept = [&](Loss loss) { said.push_back(loss); };
        ASSERT_TRUE(r.inserter.insert("dictated").isSuccess());
        r.owner.request();
        r.clock.advance(1.0);
        EXPECT_FALSE(r.inserter.restorePending());
        // The fake store's restore stands for its contents taking the clipboard over.
        EXPECT_EQ(r.store.restores, c.after.empty() ? 0 : 1);
        if (c.after.empty()) {
            EXPECT_TRUE(r.owner.owns());
            EXPECT_EQ(r.owner.served, "dictated");
        } else {
            EXPECT_EQ(r.store.current, c.after);
        }
        EXPECT_EQ(said, c.said ? std::vector<Loss>{*c.said} : std::vector<Loss>{});
    }
}

// Every pasted text is free of control characters but tab and line feed, whichever way it goes.
TEST(TextInserterTest, PastedTextCarriesNoControlCharacters) {
    Rig r;
    ASSERT_TRUE(r.inserter.insert("ok\x1b[201~\r\nnext\x7f\tline\u009b").isSuccess());
    EXPECT_EQ(r.owner.served, "ok[201~\nnext\tline");
    r.tracker.windows = {FrontApplication{10, 0x20001, "editor"}};
    r.tracker.active = r.tracker.windows[0];
    ASSERT_TRUE(insertInto(r.inserter, std::string("queued\0\x1b", 8), r.tracker.windows[0], &r.clock).isSuccess());
    EXPECT_EQ(r.owner.served, "queued");
}

// --- real parts -------------------------------------------------------------------------------

class InsertionX11Test : public ::testing::Test {
protected:
    void SetUp() override {
        if (!talvora::test::harnessHas(talvora::test::Piece::x11)) GTEST_SKIP() << "needs the harness's X server";
        ASSERT_TRUE(dir.isValid());
    }
    std::unique_ptr<talvora::test::FrontApp> openFront(int pasteDelayMs, const QString& name) {
        auto app = talvora::test::startFrontApp(dir.filePath(name), pasteDelayMs);
        if (!app) return nullptr;
        const pid_t pid = pid_t(app->pid);
        if (!waitUntil([&] { return tracker.activate(pid) && tracker.frontmost() && tracker.frontmost()->pid == pid; },
                       10))
            return nullptr;
        talvora::test::spinFor(0.3); // let the field take the focus
        return app;
    }
    QTemporaryDir dir;
    x11::X11FrontApplicationTracker tracker;
};

TEST_F(InsertionX11Test, PastesUtf8LinesWhileTheOverlayIsUpAndGivesTheClipboardBack) {
    auto front = openFront(0, "fast.txt");
    ASSERT_TRUE(front);
    QGuiApplication::clipboard()->setText(QStringLiteral("user password 1"));
    ManualClock overlayClock;
    OverlayManager overlay(overlayClock);
    overlay.show("Listening...", OverlayKind::preview, false, true, std::nullopt);
    ASSERT_TRUE(waitUntil([&] { return overlay.bubbleVisible(); }));
    talvora::test::spinFor(0.3);

    const std::string text = "Grüße aus Zürich — 你好\nsecond line ✓\nthird";
    TextInserter inserter;
    ASSERT_TRUE(inserter.insert(text).isSuccess());
    ASSERT_TRUE(waitUntil([&] { return readFile(dir.filePath("fast.txt")) == QString::fromStdString(text); }, 10))
        << readFile(dir.filePath("fast.txt")).toStdString();
    // The overlay never took the focus from the target.
    ASSERT_TRUE(tracker.frontmost());
    EXPECT_EQ(tracker.frontmost()->pid, pid_t(front->pid));
    ASSERT_TRUE(waitUntil([&] { return !inserter.restorePending(); }, 10));
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("user password 1"));
}

TEST_F(InsertionX11Test, ModifiersTheUserStillHoldsAreLiftedForTheChord) {
    auto front = openFront(0, "held.txt");
    ASSERT_TRUE(front);
    ASSERT_TRUE(talvora::test::xkey({"down:Alt_R", "down:Shift_L"})); // Ctrl+Alt+Shift+V pastes nothing
    TextInserter inserter;
    const bool sent = inserter.insert("with keys held").isSuccess();
    const bool arrived = waitUntil([&] { return readFile(dir.filePath("held.txt")) == "with keys held"; }, 5);
    ASSERT_TRUE(talvora::test::xkey({"up:Shift_L", "up:Alt_R"}));
    EXPECT_TRUE(sent);
    EXPECT_TRUE(arrived) << readFile(dir.filePath("held.txt")).toStdString();
}

TEST_F(InsertionX11Test, SlowTargetStillPastesTheTranscript) {
    auto front = openFront(1500, "slow.txt");
    ASSERT_TRUE(front);
    QGuiApplication::clipboard()->setText(QStringLiteral("user password 2"));
    talvora::test::spinFor(0.2);
    TextInserter inserter;
    ASSERT_TRUE(inserter.insert("slow but right").isSuccess());
    talvora::test::spinFor(1.0);
    EXPECT_TRUE(inserter.restorePending()); // the target has not read it yet
    ASSERT_TRUE(waitUntil([&] { return readFile(dir.filePath("slow.txt")) == "slow but right"; }, 10))
        << readFile(dir.filePath("slow.txt")).toStdString();
    ASSERT_TRUE(waitUntil([&] { return !inserter.restorePending(); }, 10));
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("user password 2"));
}

TEST_F(InsertionX11Test, TracksAndActivatesTheFrontApplication) {
    auto a = openFront(0, "a.txt");
    ASSERT_TRUE(a);
    auto b = openFront(0, "b.txt");
    ASSERT_TRUE(b);
    std::vector<pid_t> seen;
    tracker.onActivated = [&](const FrontApplication& app) { seen.push_back(app.pid); };
    ASSERT_TRUE(tracker.activate(pid_t(a->pid)));
    ASSERT_TRUE(waitUntil([&] { return tracker.frontmost() && tracker.frontmost()->pid == pid_t(a->pid); }));
    ASSERT_TRUE(waitUntil([&] { return !seen.empty() && seen.back() == pid_t(a->pid); }));
    ASSERT_TRUE(tracker.lastExternal());
    EXPECT_EQ(tracker.lastExternal()->pid, pid_t(a->pid));
    EXPECT_EQ(tracker.frontmost()->wmClass, "talvora-front-app");
    EXPECT_FALSE(tracker.activate(999999));
}

TEST_F(InsertionX11Test, PastesIntoTheHoldsWindowNotTheProcessesNewestNorWhatIsInFront) {
    // One process with two windows, the second opened after the first.
    auto editor = std::make_unique<talvora::test::FrontApp>();
    editor->process->start(talvora::test::x11Tool("talvora-front-app"),
                           {"--out", dir.filePath("w1.txt"), "--second-out", dir.filePath("w2.txt")});
    ASSERT_TRUE(editor->process->waitForStarted(5000));
    const pid_t pid = pid_t(editor->process->processId());
    ASSERT_TRUE(waitUntil([&] { return windowsOf(pid).size() == 2; }, 10))
        << windowsOf(pid).size() << " " << editor->process->readAllStandardError().toStdString();
    const unsigned long first = windowsOf(pid).front(), second = windowsOf(pid).back();
    // The application's own start-up activation of its newest window is over first.
    ASSERT_TRUE(waitUntil([&] { return tracker.frontmost() && tracker.frontmost()->window == second; }, 10));
    talvora::test::spinFor(0.3);
    ASSERT_TRUE(tracker.activateWindow(first));
    ASSERT_TRUE(waitUntil([&] { return tracker.frontmost() && tracker.frontmost()->window == first; }, 10));
    talvora::test::spinFor(0.3);
    const FrontApplication atHoldStart = *tracker.frontmost();

    auto other = openFront(0, "other.txt"); // the user moved on during the hold
    ASSERT_TRUE(other);
    TextInserter inserter;
    ASSERT_TRUE(insertInto(inserter, "into the first window", atHoldStart).isSuccess());
    ASSERT_TRUE(waitUntil([&] { return readFile(dir.filePath("w1.txt")) == "into the first window"; }, 10))
        << readFile(dir.filePath("w1.txt")).toStdString() << "|" << readFile(dir.filePath("w2.txt")).toStdString()
        << "|" << readFile(dir.filePath("other.txt")).toStdString();
    EXPECT_EQ(readFile(dir.filePath("w2.txt")), "");
    EXPECT_EQ(readFile(dir.filePath("other.txt")), "");

    // The hold's window is gone: nothing is pasted into what is in front, the text waits on the
    // clipboard for the user.
    ASSERT_TRUE(tracker.activate(pid_t(other->pid)));
    ASSERT_TRUE(waitUntil([&] { return tracker.frontmost() && tracker.frontmost()->pid == pid_t(other->pid); }, 10));
    editor.reset();
    talvora::test::spinFor(0.3);
    InsertionResult res = insertInto(inserter, "nowhere to go", atHoldStart);
    ASSERT_FALSE(res.isSuccess());
    EXPECT_EQ(res.error()->kind(), InsertionError::Kind::noFocusedElement);
    talvora::test::spinFor(0.5);
    EXPECT_EQ(readFile(dir.filePath("other.txt")), "");
    if (hasXclip()) {
        EXPECT_EQ(readByAnotherClient(), "nowhere to go");
    }
    EXPECT_FALSE(inserter.restorePending());
}

TEST_F(InsertionX11Test, PastesIntoATerminalEmulator) {
    if (QStandardPaths::findExecutable("lxterminal").isEmpty()) GTEST_SKIP() << "needs lxterminal (scripts/setup.sh)";
    const QString out = dir.filePath("terminal.txt");
    QProcess terminal;
    terminal.start("lxterminal", {"--no-remote", "-e", "sh -c 'stty -echo; cat > " + out + "'"});
    ASSERT_TRUE(terminal.waitForStarted(5000));
    ASSERT_TRUE(waitUntil(
        [&] { return QFile::exists(out) && tracker.frontmost() && tracker.frontmost()->wmClass == "Lxterminal"; }, 15))
        << QFile::exists(out) << " " << (tracker.frontmost() ? tracker.frontmost()->wmClass : "none") << " "
        << terminal.readAllStandardError().toStdString();
    talvora::test::spinFor(0.5);
    const FrontApplication target = *tracker.frontmost();
    QGuiApplication::clipboard()->setText(QStringLiteral("user clipboard"));
    talvora::test::spinFor(0.2);
    TextInserter inserter;
    ASSERT_TRUE(insertInto(inserter, "ls -l 'a b' | wc\n", target).isSuccess());
    ASSERT_TRUE(waitUntil([&] { return readFile(out) == "ls -l 'a b' | wc\n"; }, 10)) << readFile(out).toStdString();
    ASSERT_TRUE(insertInto(inserter, "grüße\n", target).isSuccess());
    ASSERT_TRUE(waitUntil([&] { return readFile(out) == "ls -l 'a b' | wc\ngrüße\n"; }, 10))
        << readFile(out).toStdString();
    ASSERT_TRUE(waitUntil([&] { return !inserter.restorePending(); }, 10));
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("user clipboard"));
    terminal.kill();
    terminal.waitForFinished(3000);
}

TEST_F(InsertionX11Test, PastesIntoXtermThroughPrimaryAndGivesBothSelectionsBack) {
    if (QStandardPaths::findExecutable("xterm").isEmpty()) GTEST_SKIP() << "needs xterm (scripts/setup.sh)";
    if (!hasXclip()) GTEST_SKIP() << "needs xclip (scripts/setup.sh)";
    const QString out = dir.filePath("xterm.txt");
    QProcess terminal;
    ASSERT_TRUE(talvora::test::startXtermInto(terminal, out, "-echo"));
    ASSERT_TRUE(waitUntil(
        [&] { return QFile::exists(out) && tracker.frontmost() && tracker.frontmost()->wmClass == "XTerm"; }, 15))
        << QFile::exists(out) << " " << (tracker.frontmost() ? tracker.frontmost()->wmClass : "none") << " "
        << terminal.readAllStandardError().toStdString();
    talvora::test::spinFor(0.5);
    const FrontApplication target = *tracker.frontmost();
    QGuiApplication::clipboard()->setText(QStringLiteral("user clipboard"), QClipboard::Clipboard);
    QGuiApplication::clipboard()->setText(QStringLiteral("user selection"), QClipboard::Selection);
    talvora::test::spinFor(0.2);

    TextInserter inserter;
    ASSERT_TRUE(insertInto(inserter, "echo 'a b' | wc\n", target).isSuccess());
    ASSERT_TRUE(waitUntil([&] { return readFile(out) == "echo 'a b' | wc\n"; }, 10)) << readFile(out).toStdString();
    ASSERT_TRUE(insertInto(inserter, "grüße ✓\n", target).isSuccess());
    ASSERT_TRUE(waitUntil([&] { return readFile(out) == "echo 'a b' | wc\ngrüße ✓\n"; }, 10))
        << readFile(out).toStdString();
    const QString artefacts = QStringLiteral(TALVORA_BINARY_DIR "/artefacts/insert");
    QDir().mkpath(artefacts);
    QProcess::execute(talvora::test::x11Tool("talvora-screen-grab"), {artefacts + "/xterm-pasted.png"});

    ASSERT_TRUE(waitUntil([&] { return !inserter.restorePending(); }, 10));
    EXPECT_EQ(readByAnotherClient(), "user clipboard");
    EXPECT_EQ(readByAnotherClient("primary"), "user selection");
    terminal.kill();
    terminal.waitForFinished(3000);
}

TEST_F(InsertionX11Test, ReadsByAnotherClientLeaveTheTranscriptForTheSlowTarget) {
    if (!hasXclip()) GTEST_SKIP() << "needs xclip (scripts/setup.sh)";
    auto front = openFront(1500, "slow.txt");
    ASSERT_TRUE(front);
    QGuiApplication::clipboard()->setText(QStringLiteral("user password 3"));
    talvora::test::spinFor(0.2);
    TextInserter inserter;
    ASSERT_TRUE(inserter.insert("the transcript").isSuccess());
    // A clipboard-history tool reads every new selection at once, and again.
    EXPECT_EQ(readByAnotherClient(), "the transcript");
    EXPECT_EQ(readByAnotherClient(), "the transcript");
    talvora::test::spinFor(TextInserter::restoreGraceSeconds + 0.2);
    EXPECT_TRUE(inserter.restorePending());
    ASSERT_TRUE(waitUntil([&] { return readFile(dir.filePath("slow.txt")) == "the transcript"; }, 10))
        << readFile(dir.filePath("slow.txt")).toStdString();
    ASSERT_TRUE(waitUntil([&] { return !inserter.restorePending(); }, 10));
    EXPECT_EQ(readByAnotherClient(), "user password 3");
}

TEST_F(InsertionX11Test, LargeTextsGoBothWaysWhole) {
    if (!hasXclip()) GTEST_SKIP() << "needs xclip (scripts/setup.sh)";
    // Far above one X request, in both directions.
    QByteArray users;
    for (int i = 0; users.size() < 3 * 1024 * 1024; ++i) users += "user line " + QByteArray::number(i) + " äöü\n";
    auto owner = ownByAnotherClient(users);
    ASSERT_TRUE(owner);
    QByteArray transcript;
    for (int i = 0; transcript.size() < 1024 * 1024; ++i) transcript += "dictated word " + QByteArray::number(i) + " ";
    TextInserter inserter;
    ASSERT_TRUE(inserter.insert(transcript.toStdString()).isSuccess());
    const QByteArray served = readByAnotherClient();
    EXPECT_EQ(served.size(), transcript.size());
    EXPECT_TRUE(served == transcript);
    inserter.restorePendingClipboardNow();
    const QByteArray back = readByAnotherClient();
    EXPECT_EQ(back.size(), users.size());
    EXPECT_TRUE(back == users);
}

namespace {
int foreignErrors = 0;
int countForeign(Display*, XErrorEvent*) { return ++foreignErrors, 0; }

// A request on a window that does not exist (one that vanished meanwhile).
void touchMissingWindow(Display* d) {
    XChangeProperty(d, 0x3fffff0, XA_WM_NAME, XA_STRING, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>("x"), 1);
    XSync(d, False);
}
} // namespace

TEST_F(InsertionX11Test, XErrorsOfPrivateConnectionsAreHandledThere) {
    XSetErrorHandler(countForeign); // stands for Qt's or a toolkit's handler
    x11::X11Connection ours;
    ASSERT_TRUE(ours.isOpen());
    const unsigned long before = x11::droppedPrivateErrors();
    touchMissingWindow(ours.display()); // Xlib's default handler would exit the process here
    EXPECT_EQ(x11::droppedPrivateErrors(), before + 1);
    EXPECT_EQ(foreignErrors, 0);

    Display* foreign = XOpenDisplay(nullptr);
    ASSERT_TRUE(foreign);
    touchMissingWindow(foreign);
    EXPECT_EQ(foreignErrors, 1); // others' errors still reach their handler
    XCloseDisplay(foreign);
}

TEST_F(InsertionX11Test, AStuckClipboardOwnerCostsAtMostTheBound) {
    auto front = openFront(0, "stuck.txt");
    ASSERT_TRUE(front);
    // Takes the clipboard and never answers a request.
    Display* stuck = XOpenDisplay(nullptr);
    ASSERT_TRUE(stuck);
    Window w = XCreateSimpleWindow(stuck, DefaultRootWindow(stuck), 0, 0, 1, 1, 0, 0, 0);
    XSetSelectionOwner(stuck, XInternAtom(stuck, "CLIPBOARD", False), w, CurrentTime);
    XSync(stuck, False);
    TextInserter inserter;
    QElapsedTimer t;
    t.start();
    ASSERT_TRUE(inserter.insert("still pasted").isSuccess());
    EXPECT_LT(t.elapsed(), 4000);
    EXPECT_TRUE(waitUntil([&] { return readFile(dir.filePath("stuck.txt")) == "still pasted"; }, 10));
    XCloseDisplay(stuck);
}

namespace {

// One target of the clipboard as another client reads it.
QByteArray readTargetByAnotherClient(const QString& target) {
    QProcess p;
    p.start("xclip", {"-selection", "clipboard", "-t", target, "-o"});
    if (!p.waitForStarted(5000)) return "<xclip did not start>";
    waitUntil([&] { return p.state() == QProcess::NotRunning; }, 10);
    return p.readAllStandardOutput();
}

std::set<QString> offeredTargets() {
    std::set<QString> names;
    for (const QByteArray& line : readTargetByAnotherClient("TARGETS").split('\n'))
        if (!line.isEmpty()) names.insert(QString::fromLatin1(line));
    return names;
}

} // namespace

// A password manager's entry (its text and the hint that keeps clipboard histories away from it),
// a program's own target and the text in several spellings: after a paste the clipboard offers
// every one of them again, each with the bytes the owner gave.
TEST_F(InsertionX11Test, TheRestoreOffersEveryTargetTheOwnerOfferedWithItsBytes) {
    if (!hasXclip()) GTEST_SKIP() << "needs xclip (scripts/setup.sh)";
    auto front = openFront(0, "restore.txt");
    ASSERT_TRUE(front);
    const std::vector<talvora::test::FakeTarget> offered = {
        {"UTF8_STRING", "pässword"},
        {"STRING", QString("pässword").toLatin1()},
        {"text/plain;charset=utf-8", "pässword"},
        {"x-kde-passwordManagerHint", "secret"},
        {"COMPOUND_TEXT", "p\x1b-A\xe4ssword"},
        {"application/x-editor-fragment", QByteArray("\x00\x01 own bytes", 12)},
        {"SAVE_TARGETS", ""},
    };
    talvora::test::FakeX11ClipboardOwner owner(offered);
    ASSERT_TRUE(owner.owning());
    TextInserter inserter;
    ASSERT_TRUE(inserter.insert("dictated words").isSuccess());
    ASSERT_TRUE(waitUntil([&] { return readFile(dir.filePath("restore.txt")) == "dictated words"; }, 10));
    ASSERT_TRUE(waitUntil([&] { return !inserter.restorePending(); }, 10));
    const std::set<QString> targets = offeredTargets();
    for (const auto& t : offered) {
        if (t.name == "SAVE_TARGETS") continue; // the protocol's own: the new owner's answer
        EXPECT_TRUE(targets.count(t.name)) << t.name.toStdString();
        EXPECT_EQ(readTargetByAnotherClient(t.name), t.bytes) << t.name.toStdString();
    }
}

// The read of another client's clipboard keeps one deadline and one size bound for the whole of it:
// what a bound cut off is left out, what was read is kept, and the read says it is not whole.
TEST_F(InsertionX11Test, AClipboardReadCutShortKeepsWhatWasRead) {
    const QByteArray big(6000, 'i');
    struct Case {
        const char* name;
        std::vector<talvora::test::FakeTarget> offered;
        x11::ClipboardReadLimits limits;
        ClipboardSnapshot kept;
        bool complete;
    } cases[] = {
        {"whole",
         {{"UTF8_STRING", "words"}, {"text/html", "<b>words</b>"}},
         {},
         {{"text/plain", "words"}, {"text/html", "<b>words</b>"}},
         true},
        {"a format past the size bound",
         {{"UTF8_STRING", "words"}, {"image/png", big}, {"text/html", "<b>words</b>"}},
         {1000, 1.5},
         {{"text/plain", "words"}, {"text/html", "<b>words</b>"}},
         false},
        {"an owner slower than the deadline",
         {{"UTF8_STRING", "words"}, {"image/png", "png", 1500}, {"text/html", "<b>words</b>"}},
         {64u << 20, 0.6},
         {{"text/plain", "words"}},
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        talvora::test::FakeX11ClipboardOwner owner(c.offered);
        ASSERT_TRUE(owner.owning());
        QElapsedTimer t;
        t.start();
        const ClipboardRead read = x11::readForeignClipboard(c.limits);
        EXPECT_LT(t.elapsed(), qint64(c.limits.maxSeconds * 1000) + 500);
        EXPECT_EQ(read.formats, c.kept);
        EXPECT_EQ(read.complete, c.complete);
    }
}
