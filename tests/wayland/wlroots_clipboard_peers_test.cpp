// The clipboard through wlr data-control on a real headless sway, among other clients that read
// and own it: a clipboard manager reading every new selection while a paste runs, a reader asking
// for our contents thousands of times, an owner with thousands of types, and the quit that hands
// what we serve to a keeper process of ours.

#include "base/Clock.h"
#include "output/insert/PasteRoad.h"
#include "platform/wayland/ClipboardKeeper.h"
#include "platform/wayland/DataControlClipboard.h"
#include "platform/wayland/DataControlDevice.h"
#include "platform/wayland/ForeignToplevelTracker.h"
#include "platform/wayland/SelectionWriter.h"
#include "platform/wayland/VirtualKeyboard.h"
#include "platform/wayland/VirtualKeyboardPaste.h"
#include "support/Harness.h"
#include "wayland/SwaySession.h"

#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <algorithm>
#include <filesystem>
#include <sys/resource.h>

namespace talvora::test {
namespace {

#define REQUIRE_SWAY(session)                                                                                          \
    if (!(session).ok()) GTEST_SKIP() << (session).why().toStdString()

QString built(const char* path) {
    return QString::fromStdString((std::filesystem::path(TALVORA_BINARY_DIR) / path).string());
}

QString readAll(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

QByteArray wlPaste(SwaySession& sway, const QStringList& args = {}) {
    QByteArray out;
    return sway.run("wl-paste", QStringList{"--no-newline"} + args, {}, &out) == 0 ? out : QByteArray("<failed>");
}

// wl-copy's foreground part ends before the part it leaves behind has taken the selection.
bool copy(SwaySession& sway, const QByteArray& text) {
    return sway.run("wl-copy", {}, text) == 0 && waitUntil([&] { return wlPaste(sway) == text; }, 10);
}

int openDescriptors() { return int(QDir("/proc/self/fd").entryList(QDir::Files | QDir::System).size()); }

// A desktop session's usual bound on this process's descriptors, for the test's length.
class DescriptorLimit {
public:
    explicit DescriptorLimit(rlim_t soft) {
        getrlimit(RLIMIT_NOFILE, &saved_);
        rlimit lowered = saved_;
        lowered.rlim_cur = std::min(soft, saved_.rlim_max);
        setrlimit(RLIMIT_NOFILE, &lowered);
    }
    ~DescriptorLimit() { setrlimit(RLIMIT_NOFILE, &saved_); }

private:
    rlimit saved_{};
};

QByteArray largePicture() {
    // More than a pipe holds, so a reader that never reads keeps its write waiting.
    QByteArray bytes;
    for (int i = 0; i < 300000; ++i) bytes.append(char((i * 13 + i / 256) & 0xff));
    return bytes;
}

// Clipboard managers read our text as soon as it is on the clipboard (`wl-paste --watch` at once, a
// slower one a tenth of a second later): that is never the paste. A window that never reads it (a terminal given
// Ctrl+V) keeps the text on the clipboard, with a failure; one that reads it gets it and the user's contents come back.
TEST(WlrClipboardManager, ItsReadIsNeverThePaste) {
    SwaySession sway;
    REQUIRE_SWAY(sway);
    if (QStandardPaths::findExecutable("foot").isEmpty()) GTEST_SKIP() << "foot is not installed";
    QTemporaryDir tmp;
    QFile::setPermissions(tmp.path(), QFile::permissions(tmp.path()) | QFileDevice::WriteOther | QFileDevice::ExeOther);
    sway.client().watchOnMainLoop();
    ASSERT_TRUE(copy(sway, "the user note 2"));
    const QString managerLog = tmp.filePath("manager.log");
    sway.start("wl-paste",
               {"--no-newline", "--watch", "sh", "-c", "cat >> '" + managerLog + "'; echo >> '" + managerLog + "'"},
               false);
    const QString slowLog = tmp.filePath("slow-manager.log");
    sway.start(built("tests/harness/tools/wayland/talvora-wl-clipboard-peer"), {"watch", "100", slowLog}, true);
    ASSERT_TRUE(waitUntil([&] { return readAll(managerLog).contains("the user note 2"); }, 10));

    wayland::DataControlDevice device(sway.client());
    wayland::DataControlClipboardStore store(ClipboardSelection::clipboard, &device);
    wayland::DataControlClipboardOwner owner(ClipboardSelection::clipboard, &device);
    wayland::VirtualKeyboard keyboard(sway.client());
    wayland::VirtualKeyboardPaste keys(&keyboard);
    wayland::ForeignToplevelTracker tracker(&sway.client());
    PasteRoad road(store, owner, keys, Clock::system(), &tracker);
    auto front = [&](const std::string& appId) {
        return waitUntil(
            [&] {
                auto f = tracker.frontmost();
                return f && f->wmClass == appId;
            },
            10);
    };

    // foot running cat, taken for a window whose paste is Ctrl+V: it types ^V and reads nothing.
    const QString footOut = tmp.filePath("foot.txt");
    sway.start("foot", {"--app-id", "foot", "sh", "-c", "stty -icanon -echo; exec cat > '" + footOut + "'"}, false);
    ASSERT_TRUE(front("foot"));
    spinFor(0.5); // foot's shell behind its window
    FrontApplication terminal = *tracker.frontmost();
    terminal.wmClass = "notes";
    std::optional<InsertionResult> result;
    road.paste("never read", terminal, [&](InsertionResult r) { result = r; });
    ASSERT_TRUE(waitUntil([&] { return result.has_value(); }, PasteRoad::targetReadSeconds + 5));
    EXPECT_FALSE(result->isSuccess());
    EXPECT_TRUE(readAll(managerLog).contains("never read")); // the managers did read it
    EXPECT_TRUE(readAll(slowLog).contains("never read"));
    EXPECT_EQ(readAll(footOut), "\x16");
    EXPECT_EQ(wlPaste(sway), "never read"); // not the user's note in its place

    // A window that reads it: the paste, and the clipboard the user had before it comes back.
    ASSERT_TRUE(copy(sway, "the user note 2b"));
    const QString entryOut = tmp.filePath("entry.txt");
    sway.start(built("tests/harness/tools/x11/talvora-front-app"), {"--out", entryOut}, true);
    ASSERT_TRUE(front("talvora-front-app"));
    result.reset();
    road.paste("read by the entry", tracker.frontmost(), [&](InsertionResult r) { result = r; });
    ASSERT_TRUE(waitUntil([&] { return result.has_value(); }, PasteRoad::targetReadSeconds + 5));
    EXPECT_TRUE(result->isSuccess());
    EXPECT_TRUE(waitUntil([&] { return readAll(entryOut) == "read by the entry"; }, 5))
        << readAll(entryOut).toStdString();
    EXPECT_TRUE(waitUntil([&] { return !road.underWay() && wlPaste(sway) == "the user note 2b"; }, 5));
}

// A client asking for our contents (a type larger than a pipe holds) thousands of times without
// reading: the connection stands, few descriptors are held, and once it is gone we serve again.
TEST(WlrClipboardPeers, AReaderAskingThousandsOfTimesHoldsFewOfOurDescriptors) {
    SwaySession sway;
    REQUIRE_SWAY(sway);
    sway.client().watchOnMainLoop();
    const DescriptorLimit limit(1024);
    wayland::DataControlDevice device(sway.client());
    wayland::DataControlClipboardStore store(ClipboardSelection::clipboard, &device);
    store.restore({{"text/plain", "the user note 5"}, {"image/png", largePicture()}});
    ASSERT_TRUE(waitUntil([&] { return wlPaste(sway, {"--list-types"}).contains("image/png"); }, 10));
    const int before = openDescriptors();

    QProcess* flood = sway.start(built("tests/harness/tools/wayland/talvora-wl-clipboard-peer"),
                                 {"flood", "image/png", "3000", "4"}, true);
    int most = 0;
    waitUntil(
        [&] {
            most = std::max(most, openDescriptors());
            return flood->state() == QProcess::NotRunning;
        },
        15);
    EXPECT_EQ(flood->exitCode(), 0) << flood->readAllStandardError().toStdString();
    EXPECT_TRUE(sway.client().roundtrip()) << "the connection to the compositor broke";
    EXPECT_LE(most - before, int(wayland::SelectionWriter::maxPipes) + 8);
    EXPECT_TRUE(waitUntil([&] { return wlPaste(sway, {"--type", "text/plain"}) == "the user note 5"; }, 10));
    EXPECT_EQ(wlPaste(sway, {"--type", "image/png"}), largePicture());
}

// An owner offering 5,000 types: the first are read, a few pipes at a time, and the read says it
// is not whole; no descriptor stays behind and the clipboard still works.
TEST(WlrClipboardPeers, AnOwnerOfThousandsOfTypesIsReadInPartAndSaysSo) {
    SwaySession sway;
    REQUIRE_SWAY(sway);
    sway.client().watchOnMainLoop();
    const DescriptorLimit limit(1024);
    sway.start(built("tests/harness/tools/wayland/talvora-wl-clipboard-peer"), {"offer", "5000"}, true);
    wayland::DataControlDevice device(sway.client());
    ASSERT_TRUE(waitUntil([&] { return device.offeredTypes(ClipboardSelection::clipboard).cut; }, 10));
    const int before = openDescriptors();

    wayland::DataControlClipboardStore store(ClipboardSelection::clipboard, &device);
    std::optional<ClipboardRead> read;
    store.read([&](ClipboardRead r) { read = std::move(r); });
    ASSERT_TRUE(waitUntil([&] { return read.has_value(); }, 15));
    EXPECT_FALSE(read->complete);
    ASSERT_EQ(read->formats.size(), wayland::DataControlDevice::maxTypesRead);
    for (std::size_t i = 0; i < read->formats.size(); ++i) {
        const QString name = QStringLiteral("type/%1").arg(i);
        EXPECT_EQ(read->formats[i], (std::pair<QString, QByteArray>{name, name.toUtf8()}));
    }
    EXPECT_TRUE(sway.client().roundtrip());
    EXPECT_TRUE(waitUntil([&] { return openDescriptors() <= before; }, 5));

    wayland::DataControlClipboardOwner owner(ClipboardSelection::clipboard, &device);
    ASSERT_TRUE(owner.own("after the big owner"));
    EXPECT_TRUE(waitUntil([&] { return wlPaste(sway) == "after the big owner"; }, 10));
}

// A dictation pasted, the user's contents given back, then the quit: they stay on the clipboard,
// served by the keeper, every type, until the next copy, which ends the keeper.
TEST(WlrClipboardPeers, AtQuitTheUsersContentsStayOnTheClipboard) {
    SwaySession sway;
    REQUIRE_SWAY(sway);
    QTemporaryDir tmp;
    const QString entryOut = tmp.filePath("entry.txt");
    sway.start(built("tests/harness/tools/x11/talvora-front-app"), {"--out", entryOut}, true);
    wayland::ForeignToplevelTracker tracker(&sway.client());
    ASSERT_TRUE(waitUntil(
        [&] {
            auto f = tracker.frontmost();
            return f && f->wmClass == "talvora-front-app";
        },
        10));
    // The user's contents: a note in two types.
    wayland::WaylandClient user(sway.display().toUtf8().constData());
    user.watchOnMainLoop();
    wayland::DataControlDevice userDevice(user);
    const ClipboardSnapshot users = {{"text/plain;charset=utf-8", "the user note 6"}, {"text/html", "<i>note 6</i>"}};
    auto usersSource = userDevice.take(ClipboardSelection::clipboard, users);
    ASSERT_TRUE(waitUntil([&] { return wlPaste(sway) == "the user note 6"; }, 10));

    qputenv("WAYLAND_DISPLAY", sway.display().toUtf8()); // the keeper's compositor
    wayland::setKeeperProgram(built("talvora").toStdString());
    {
        // Our connection, gone with the quit.
        wayland::WaylandClient ours(sway.display().toUtf8().constData());
        ours.watchOnMainLoop();
        wayland::DataControlDevice device(ours);
        wayland::DataControlClipboardStore store(ClipboardSelection::clipboard, &device);
        wayland::DataControlClipboardOwner owner(ClipboardSelection::clipboard, &device);
        wayland::VirtualKeyboard keyboard(ours);
        wayland::VirtualKeyboardPaste keys(&keyboard);
        PasteRoad road(store, owner, keys, Clock::system());
        std::optional<InsertionResult> result;
        road.paste("dictated 6", std::nullopt, [&](InsertionResult r) { result = r; });
        ASSERT_TRUE(waitUntil([&] { return result.has_value(); }, PasteRoad::targetReadSeconds + 5));
        EXPECT_TRUE(result->isSuccess());
        EXPECT_TRUE(waitUntil([&] { return readAll(entryOut) == "dictated 6"; }, 5)) << readAll(entryOut).toStdString();
        ASSERT_TRUE(waitUntil([&] { return !road.underWay() && wlPaste(sway) == "the user note 6"; }, 5));
        EXPECT_TRUE(usersSource->cancelled()); // theirs is replaced: we serve it now
        road.quit();
        EXPECT_TRUE(road.handOff(3));
    }
    qunsetenv("WAYLAND_DISPLAY");
    for (const auto& [type, bytes] : users) EXPECT_EQ(wlPaste(sway, {"--type", type}), bytes) << type.toStdString();
    // The next copy replaces it, and the keeper ends.
    ASSERT_TRUE(copy(sway, "a later copy"));
    spinFor(0.3);
    EXPECT_EQ(wlPaste(sway), "a later copy");
}

} // namespace
} // namespace talvora::test
