// Text insertion: when the user's clipboard comes back (fakes and a manual clock), and pasting
// into a real front-application window on the harness's X server, with the overlay up.
#include "base/Clock.h"
#include "output/overlay/OverlayManager.h"
#include "output/insert/TextInserter.h"
#include "platform/x11/X11FrontApplicationTracker.h"
#include "support/FakeClipboardOwner.h"
#include "support/FakeClipboardStore.h"
#include "support/FakePasteKeystroke.h"
#include "support/Harness.h"
#include "support/X11TestTools.h"

#include <QClipboard>
#include <QFile>
#include <QGuiApplication>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace talvora;
using talvora::test::waitUntil;

namespace {

struct Rig {
    test::FakeClipboardStore store;
    test::FakeClipboardOwner owner;
    test::FakePasteKeystroke keys;
    ManualClock clock;
    TextInserter inserter{store, owner, keys, clock};
    // The store's restore stands for another owner taking the selection.
    Rig() { store.current = {{"text/plain", "secret"}, {"text/html", "<b>secret</b>"}}; }
};

const ClipboardSnapshot userClip = {{"text/plain", "secret"}, {"text/html", "<b>secret</b>"}};

QString readFile(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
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

// --- real parts -------------------------------------------------------------------------------

class InsertionX11Test : public ::testing::Test {
protected:
    void SetUp() override {
        if (!talvora::test::harnessHas(talvora::test::Piece::x11))
            GTEST_SKIP() << "needs the harness's X server";
        ASSERT_TRUE(dir.isValid());
    }
    std::unique_ptr<talvora::test::FrontApp> openFront(int pasteDelayMs, const QString& name) {
        auto app = talvora::test::startFrontApp(dir.filePath(name), pasteDelayMs);
        if (!app)
            return nullptr;
        const pid_t pid = pid_t(app->pid);
        if (!waitUntil([&] { return tracker.activate(pid) && tracker.frontmost() && tracker.frontmost()->pid == pid; }, 10))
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
