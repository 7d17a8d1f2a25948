// Text insertion: when the user's clipboard comes back (fakes and a manual clock), and pasting
// into a real front-application window on the harness's X server, with the overlay up.
#include "base/Clock.h"
#include "output/insert/PasteChordChoice.h"
#include "output/insert/PasteRoad.h"
#include "output/overlay/OverlayManager.h"
#include "platform/x11/X11ClipboardOwner.h"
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

// A paste on its way: its outcome once the road has one.
using Outcome = std::shared_ptr<std::optional<InsertionResult>>;
Outcome startPaste(PasteRoad& road, const std::string& text, const std::optional<FrontApplication>& target = {}) {
    auto outcome = std::make_shared<std::optional<InsertionResult>>();
    road.paste(text, target, [outcome](InsertionResult r) { *outcome = std::move(r); });
    return outcome;
}

// A paste run to its outcome on the event loop (the target has read the text, or it was not pasted).
InsertionResult pasteNow(PasteRoad& road, const std::string& text, const std::optional<FrontApplication>& target = {}) {
    Outcome outcome = startPaste(road, text, target);
    waitUntil([&] { return outcome->has_value(); }, 15);
    return *outcome ? **outcome : InsertionResult::failure(InsertionError::unknown("no answer"));
}

} // namespace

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
    PasteRoad inserter{&tracker};
    ASSERT_TRUE(pasteNow(inserter, text).isSuccess());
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
    PasteRoad inserter{&tracker};
    const bool sent = pasteNow(inserter, "with keys held").isSuccess();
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
    PasteRoad inserter{&tracker};
    Outcome outcome = startPaste(inserter, "slow but right");
    talvora::test::spinFor(1.0);
    EXPECT_FALSE(outcome->has_value()); // the target has not read it yet
    EXPECT_TRUE(inserter.restorePending());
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
    PasteRoad inserter{&tracker};
    ASSERT_TRUE(pasteNow(inserter, "into the first window", atHoldStart).isSuccess());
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
    InsertionResult res = pasteNow(inserter, "nowhere to go", atHoldStart);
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
    PasteRoad inserter{&tracker};
    ASSERT_TRUE(pasteNow(inserter, "ls -l 'a b' | wc\n", target).isSuccess());
    ASSERT_TRUE(waitUntil([&] { return readFile(out) == "ls -l 'a b' | wc\n"; }, 10)) << readFile(out).toStdString();
    ASSERT_TRUE(pasteNow(inserter, "grüße\n", target).isSuccess());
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

    PasteRoad inserter{&tracker};
    ASSERT_TRUE(pasteNow(inserter, "echo 'a b' | wc\n", target).isSuccess());
    ASSERT_TRUE(waitUntil([&] { return readFile(out) == "echo 'a b' | wc\n"; }, 10)) << readFile(out).toStdString();
    ASSERT_TRUE(pasteNow(inserter, "grüße ✓\n", target).isSuccess());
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
    PasteRoad inserter{&tracker};
    Outcome outcome = startPaste(inserter, "the transcript");
    talvora::test::spinFor(0.3);
    // A clipboard-history tool reads every new selection at once, and again.
    EXPECT_EQ(readByAnotherClient(), "the transcript");
    EXPECT_EQ(readByAnotherClient(), "the transcript");
    talvora::test::spinFor(PasteRoad::restoreGraceSeconds + 0.2);
    EXPECT_TRUE(inserter.restorePending());
    ASSERT_TRUE(waitUntil([&] { return readFile(dir.filePath("slow.txt")) == "the transcript"; }, 10))
        << readFile(dir.filePath("slow.txt")).toStdString();
    ASSERT_TRUE(waitUntil([&] { return !inserter.restorePending(); }, 10));
    ASSERT_TRUE(*outcome && (*outcome)->isSuccess());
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
    PasteRoad inserter{nullptr}; // no window known: xclip's read stands for the target's
    Outcome outcome = startPaste(inserter, transcript.toStdString());
    talvora::test::spinFor(0.3);
    const QByteArray served = readByAnotherClient();
    EXPECT_EQ(served.size(), transcript.size());
    EXPECT_TRUE(served == transcript);
    ASSERT_TRUE(waitUntil([&] { return !inserter.restorePending(); }, 10));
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
    PasteRoad inserter{&tracker};
    QElapsedTimer t;
    t.start();
    Outcome outcome = startPaste(inserter, "still pasted");
    // The read is given up within its bound; the chord follows (our text is then on the clipboard).
    ASSERT_TRUE(waitUntil([&] { return inserter.restorePending() || outcome->has_value(); }, 10));
    EXPECT_LT(t.elapsed(), 3000);
    ASSERT_TRUE(waitUntil([&] { return outcome->has_value(); }, 10));
    EXPECT_TRUE((*outcome)->isSuccess());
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
    PasteRoad inserter{&tracker};
    ASSERT_TRUE(pasteNow(inserter, "dictated words").isSuccess());
    ASSERT_TRUE(waitUntil([&] { return readFile(dir.filePath("restore.txt")) == "dictated words"; }, 10));
    ASSERT_TRUE(waitUntil([&] { return !inserter.restorePending(); }, 10));
    const std::set<QString> targets = offeredTargets();
    for (const auto& t : offered) {
        if (t.name == "SAVE_TARGETS") continue; // the protocol's own: the new owner's answer
        EXPECT_TRUE(targets.count(t.name)) << t.name.toStdString();
        EXPECT_EQ(readTargetByAnotherClient(t.name), t.bytes) << t.name.toStdString();
    }
}

// Contents our owner serves go whole to a clipboard manager (a real one's protocol, in a process of
// its own), which serves them once we are gone.
TEST_F(InsertionX11Test, OwnedContentsGoWholeToAClipboardManager) {
    if (!hasXclip()) GTEST_SKIP() << "needs xclip (scripts/setup.sh)";
    QProcess manager;
    manager.start(QStringLiteral(TALVORA_CLIPBOARD_TOOLS_DIR "/talvora-clipboard-manager"), {"--timeout", "30"});
    ASSERT_TRUE(manager.waitForStarted(5000));
    QByteArray said;
    auto managerSaid = [&](const QByteArray& line) {
        return waitUntil(
            [&] {
                said += manager.readAllStandardOutput();
                return said.contains(line);
            },
            10);
    };
    ASSERT_TRUE(managerSaid("manager"));
    const ClipboardSnapshot contents = {{"text/plain", "the user's words"},
                                        {"text/html", "<i>the user's words</i>"},
                                        {"image/png", QByteArray("\x89PNG\r\n\x1a\n\x00 picture", 17)}};
    {
        x11::X11ClipboardOwner owner;
        ASSERT_TRUE(owner.ownContents(contents));
        EXPECT_EQ(readTargetByAnotherClient("image/png"), contents[2].second);
        EXPECT_TRUE(owner.handOff(5));
        EXPECT_TRUE(managerSaid("saved"));
    } // gone: the selection has no owner any more
    EXPECT_TRUE(managerSaid("serving"));
    EXPECT_EQ(readTargetByAnotherClient("UTF8_STRING"), "the user's words");
    EXPECT_EQ(readTargetByAnotherClient("text/html"), contents[1].second);
    EXPECT_EQ(readTargetByAnotherClient("image/png"), contents[2].second);
    manager.kill();
    manager.waitForFinished(3000);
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

// A SelectionClear still queued from an ownership that ended before we took the selection again
// speaks of the old one: the new text is served.
TEST_F(InsertionX11Test, AClearFromBeforeOurOwnershipIsNotALoss) {
    if (!hasXclip()) GTEST_SKIP() << "needs xclip (scripts/setup.sh)";
    x11::X11ClipboardOwner owner;
    ASSERT_TRUE(owner.own("first"));
    bool lost = false;
    owner.onLost = [&] { lost = true; };
    Display* other = XOpenDisplay(nullptr);
    ASSERT_TRUE(other);
    Window w = XCreateSimpleWindow(other, DefaultRootWindow(other), 0, 0, 1, 1, 0, 0, 0);
    XSetSelectionOwner(other, XInternAtom(other, "CLIPBOARD", False), w, CurrentTime);
    XSync(other, False);
    ASSERT_TRUE(owner.own("second")); // before the clear of "first" was read
    talvora::test::spinFor(0.3);
    EXPECT_FALSE(lost);
    EXPECT_TRUE(owner.owns());
    EXPECT_EQ(readByAnotherClient(), "second");
    XCloseDisplay(other);
}

// A client holding the whole keyboard (a screen locker, an open menu) would get the chord: nothing
// is typed, the text waits on the clipboard, and the road says why.
TEST_F(InsertionX11Test, AKeyboardGrabTakesNoPaste) {
    auto front = openFront(0, "grabbed.txt");
    ASSERT_TRUE(front);
    Display* locker = XOpenDisplay(nullptr);
    ASSERT_TRUE(locker);
    ASSERT_EQ(XGrabKeyboard(locker, DefaultRootWindow(locker), False, GrabModeAsync, GrabModeAsync, CurrentTime),
              GrabSuccess);
    XSync(locker, False);
    PasteRoad road{&tracker};
    const InsertionResult res = pasteNow(road, "not for the locker");
    XUngrabKeyboard(locker, CurrentTime);
    XCloseDisplay(locker);
    ASSERT_FALSE(res.isSuccess());
    EXPECT_EQ(res.error()->kind(), InsertionError::Kind::keyboardHeld);
    talvora::test::spinFor(0.5);
    EXPECT_EQ(readFile(dir.filePath("grabbed.txt")), "");
    if (hasXclip()) {
        EXPECT_EQ(readByAnotherClient(), "not for the locker");
    }
    // Once the grab is gone the next paste goes through.
    EXPECT_TRUE(pasteNow(road, "after the lock").isSuccess());
    EXPECT_TRUE(waitUntil([&] { return readFile(dir.filePath("grabbed.txt")) == "after the lock"; }, 10));
}
