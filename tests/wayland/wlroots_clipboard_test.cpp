// The clipboard through wlr data-control on a real headless sway, while a native Wayland entry has
// the keyboard: the user's contents (every type, a large binary one among them) read and given back
// exactly, our text served to the entry's paste and to wl-paste with each read seen, the loss of the
// selection to the restore; and the bounded read of the pipes the owners fill.

#include "platform/wayland/DataControlClipboard.h"
#include "platform/wayland/DataControlDevice.h"
#include "platform/wayland/ForeignToplevelTracker.h"
#include "platform/wayland/PipeTransfer.h"
#include "platform/wayland/VirtualKeyboard.h"
#include "platform/wayland/VirtualKeyboardPaste.h"
#include "support/Harness.h"
#include "wayland/SwaySession.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <chrono>
#include <filesystem>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#include <wayland-client.h>

namespace talvora::test {
namespace {

#define REQUIRE_SWAY(session)                                                                                          \
    if (!(session).ok()) GTEST_SKIP() << (session).why().toStdString()

QString frontApp() {
    return QString::fromStdString(
        (std::filesystem::path(TALVORA_BINARY_DIR) / "tests/harness/tools/x11/talvora-front-app").string());
}

QString readAll(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

QByteArray binaryPicture() {
    // Larger than a pipe's buffer, with every byte value (zeros among them).
    QByteArray bytes;
    for (int i = 0; i < 300000; ++i) bytes.append(char((i * 7 + i / 256) & 0xff));
    return bytes;
}

QByteArray wlPaste(SwaySession& sway, const QStringList& args) {
    QByteArray out;
    return sway.run("wl-paste", QStringList{"--no-newline"} + args, {}, &out) == 0 ? out : QByteArray("<failed>");
}

TEST(WlrClipboard, EveryTypeIsKeptAndGivenBackAndOurTextIsReadByTheEntryInFront) {
    SwaySession sway;
    REQUIRE_SWAY(sway);
    QTemporaryDir tmp;
    const QString out = tmp.filePath("entry.txt");
    sway.start(frontApp(), {"--out", out, "--title", "Qt entry"}, true);
    wayland::ForeignToplevelTracker tracker(&sway.client());
    ASSERT_TRUE(waitUntil([&] { auto f = tracker.frontmost(); return f && f->wmClass == "talvora-front-app"; }, 10));
    sway.client().watchOnMainLoop();

    // The user's program, a client of its own, copied several types.
    wayland::WaylandClient user(sway.display().toUtf8().constData());
    ASSERT_TRUE(user.isOpen());
    user.watchOnMainLoop();
    wayland::DataControlDevice userDevice(user);
    ASSERT_TRUE(userDevice.isReady());
    const ClipboardSnapshot users = {{"text/plain;charset=utf-8", "Notiz: Grüße"},
                                     {"text/html", "<b>Notiz</b>"},
                                     {"image/png", binaryPicture()},
                                     {"x-kde-passwordManagerHint", "secret"}};
    auto usersSource = userDevice.take(ClipboardSelection::clipboard, users);
    ASSERT_TRUE(usersSource);
    ASSERT_TRUE(waitUntil([&] { return wlPaste(sway, {"--type", "text/html"}) == "<b>Notiz</b>"; }, 10));

    wayland::DataControlDevice device(sway.client());
    ASSERT_TRUE(device.isReady());
    EXPECT_TRUE(device.servesPrimary());
    wayland::DataControlClipboardStore store(ClipboardSelection::clipboard, &device);
    std::optional<ClipboardRead> read;
    store.read([&](ClipboardRead r) { read = std::move(r); });
    ASSERT_TRUE(waitUntil([&] { return read.has_value(); }, 5));
    EXPECT_TRUE(read->complete);
    EXPECT_EQ(read->formats, users);

    // Our text takes the selection; the entry's paste (it keeps the focus) and wl-paste read it.
    wayland::DataControlClipboardOwner owner(ClipboardSelection::clipboard, &device);
    int reads = 0, losses = 0;
    owner.onTextRequested = [&](unsigned long) { ++reads; };
    owner.onLost = [&] { ++losses; };
    const QByteArray text = "dictated, with ümlauts € 7";
    ASSERT_TRUE(owner.own(text));
    EXPECT_TRUE(owner.owns());
    EXPECT_TRUE(waitUntil([&] { return usersSource->cancelled(); }, 5));
    wayland::VirtualKeyboard keyboard(sway.client());
    wayland::VirtualKeyboardPaste paste(&keyboard);
    owner.beforeChord();
    ASSERT_TRUE(paste.sendPaste(PasteChord::ctrlV));
    EXPECT_TRUE(waitUntil([&] { return readAll(out) == QString::fromUtf8(text); }, 10)) << readAll(out).toStdString();
    EXPECT_GE(reads, 1);
    const int beforeWlPaste = reads;
    EXPECT_EQ(wlPaste(sway, {}), text);
    EXPECT_TRUE(waitUntil([&] { return reads > beforeWlPaste; }, 5));
    EXPECT_EQ(losses, 0);

    // The restore takes the selection back from our text, with every type as it was.
    store.restore(read->formats);
    EXPECT_TRUE(waitUntil([&] { return losses == 1; }, 5));
    EXPECT_FALSE(owner.owns());
    const QList<QByteArray> types = wlPaste(sway, {"--list-types"}).split('\n');
    for (const auto& [type, bytes] : users) {
        SCOPED_TRACE(type.toStdString());
        EXPECT_TRUE(types.contains(type.toUtf8()));
        EXPECT_EQ(wlPaste(sway, {"--type", type}), bytes);
    }
    // Reading it again is our own restore: at hand, not through the compositor.
    std::optional<ClipboardRead> again;
    store.read([&](ClipboardRead r) { again = std::move(r); });
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->formats, users);
}

// A read already waiting on our socket while the chord goes out is heard from the main loop after
// sendPaste returns, never from inside it; one asked before the chord is served but is not the
// target's (a reader of every new selection), while a target reading the moment the chord's key
// goes down (foot does) is.
TEST(WlrClipboard, AReadAskedBeforeTheChordIsServedButIsNotTheTargets) {
    SwaySession sway;
    REQUIRE_SWAY(sway);
    sway.client().watchOnMainLoop();
    wayland::DataControlDevice device(sway.client());
    ASSERT_TRUE(device.isReady());
    wayland::VirtualKeyboard keyboard(sway.client());
    ASSERT_TRUE(keyboard.isReady());
    wayland::VirtualKeyboardPaste paste(&keyboard);
    wayland::DataControlClipboardOwner owner(ClipboardSelection::clipboard, &device);
    bool sending = false;
    int reads = 0, readsWhileSending = 0;
    owner.onTextRequested = [&](unsigned long) {
        ++reads;
        if (sending) ++readsWhileSending;
    };
    ASSERT_TRUE(owner.own("read at once"));
    // Our own selection's news dispatched: nothing is left on the socket.
    pollfd socket{wl_display_get_fd(sway.client().display()), POLLIN, 0};
    ASSERT_TRUE(waitUntil([&] { return poll(&socket, 1, 0) == 0; }, 5));

    QProcess reader;
    reader.setProcessEnvironment(sway.clientEnvironment());
    reader.start("wl-paste", {"--no-newline"});
    ASSERT_GT(poll(&socket, 1, 10000), 0) << "wl-paste asked for nothing";
    usleep(100 * 1000); // the whole request on the socket, still unread
    sending = true;
    owner.beforeChord();
    ASSERT_TRUE(paste.sendPaste(PasteChord::ctrlShiftV));
    sending = false;
    EXPECT_EQ(readsWhileSending, 0);
    EXPECT_TRUE(waitUntil([&] { return reader.state() == QProcess::NotRunning; }, 5));
    EXPECT_EQ(reader.readAllStandardOutput(), "read at once");
    spinFor(0.2);
    EXPECT_EQ(reads, 0);
    // Asked after the chord: the target's.
    QByteArray out;
    EXPECT_EQ(sway.run("wl-paste", {"--no-newline"}, {}, &out), 0);
    EXPECT_EQ(out, "read at once");
    EXPECT_TRUE(waitUntil([&] { return reads == 1; }, 5));
}

TEST(WlrClipboard, ThePrimarySelectionIsKeptAndGivenBackOnItsOwn) {
    SwaySession sway;
    REQUIRE_SWAY(sway);
    sway.client().watchOnMainLoop();
    ASSERT_EQ(sway.run("wl-copy", {"--primary", "--type", "text/plain"}, "selected words"), 0);
    ASSERT_EQ(sway.run("wl-copy", {}, "the clipboard"), 0);
    ASSERT_TRUE(waitUntil([&] { return wlPaste(sway, {"--primary"}) == "selected words"; }, 10));
    ASSERT_TRUE(waitUntil([&] { return wlPaste(sway, {}) == "the clipboard"; }, 10));

    wayland::DataControlDevice device(sway.client());
    wayland::DataControlClipboardStore store(ClipboardSelection::primary, &device);
    std::optional<ClipboardRead> read;
    store.read([&](ClipboardRead r) { read = std::move(r); });
    ASSERT_TRUE(waitUntil([&] { return read.has_value(); }, 5));
    ASSERT_FALSE(read->formats.empty());
    EXPECT_EQ(read->formats.front(), (std::pair<QString, QByteArray>{"text/plain", "selected words"}));

    wayland::DataControlClipboardOwner owner(ClipboardSelection::primary, &device);
    ASSERT_TRUE(owner.own("ours"));
    EXPECT_TRUE(waitUntil([&] { return wlPaste(sway, {"--primary"}) == "ours"; }, 5));
    EXPECT_EQ(wlPaste(sway, {}), "the clipboard"); // the other selection untouched
    store.restore(read->formats);
    EXPECT_TRUE(waitUntil([&] { return wlPaste(sway, {"--primary"}) == "selected words"; }, 5));
    EXPECT_FALSE(owner.owns());
}

// The pipes as owners fill them: one that never finishes, one too large, and the rest intact.
TEST(WlrClipboardPipes, AStuckOrHugeTypeIsLeftOutWholeAndTheRestIsKept) {
    struct Pipe {
        int read = -1, write = -1;
    };
    auto makePipe = [] {
        int ends[2];
        EXPECT_EQ(pipe2(ends, O_CLOEXEC), 0);
        return Pipe{ends[0], ends[1]};
    };
    Pipe small = makePipe(), stuck = makePipe(), empty = makePipe();
    EXPECT_EQ(write(small.write, "abc", 3), 3);
    close(small.write);
    EXPECT_EQ(write(stuck.write, "partial", 7), 7); // its owner never closes it
    close(empty.write);
    const auto start = std::chrono::steady_clock::now();
    ClipboardRead read = wayland::readTypePipes(
        {{"text/plain", small.read}, {"image/png", stuck.read}, {"text/x-empty", empty.read}}, {1024, 0.3});
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_LT(took, 1.0);
    EXPECT_FALSE(read.complete);
    EXPECT_EQ(read.formats, (ClipboardSnapshot{{"text/plain", "abc"}, {"text/x-empty", ""}}));
    close(stuck.write);

    // Over the size bound: that type goes, the small one stays.
    Pipe huge = makePipe(), tiny = makePipe();
    wayland::writeAndClose(huge.write, QByteArray(5000, 'x'));
    wayland::writeAndClose(tiny.write, "ok");
    read = wayland::readTypePipes({{"huge", huge.read}, {"tiny", tiny.read}}, {1024, 2.0});
    EXPECT_FALSE(read.complete);
    EXPECT_EQ(read.formats, (ClipboardSnapshot{{"tiny", "ok"}}));

    // A reader that goes away mid-write ends the writer quietly (no SIGPIPE for the process).
    Pipe gone = makePipe();
    close(gone.read);
    wayland::writeAndClose(gone.write, QByteArray(1 << 20, 'y'));
    spinFor(0.2);
    SUCCEED();
}

} // namespace
} // namespace talvora::test
