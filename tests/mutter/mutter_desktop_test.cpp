// A GNOME-like session as a new user meets it: headless mutter 43 with its XWayland, no toplevel
// list, no layer shell, no clipboard control, and the desktop portal's GlobalShortcuts and
// RemoteDesktop (a scripted back end whose keys reach mutter through its remote-desktop interface).
// The application's own choices drive it (talvora-desktop-road); what the user gets is checked:
// which window the text reaches, which window is in front afterwards, the clipboard given back,
// and `talvora hold toggle` after the shortcut dialog was declined.

#include "support/Harness.h"

#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <csignal>
#include <filesystem>
#include <memory>
#include <vector>

namespace talvora::test {
namespace {

QString built(const char* path) {
    return QString::fromStdString((std::filesystem::path(TALVORA_BINARY_DIR) / path).string());
}

QString readAll(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

class MutterSession {
public:
    MutterSession() {
        if (QStandardPaths::findExecutable("mutter").isEmpty() || QStandardPaths::findExecutable("foot").isEmpty() ||
            !std::filesystem::exists("/usr/libexec/xdg-desktop-portal")) {
            why_ = "needs mutter, Xwayland, foot and xdg-desktop-portal";
            return;
        }
        session_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        session_.start("bash",
                       {QString::fromStdString((sourceDir() / "tests/harness/wayland/mutter-session.sh").string())});
        QByteArray lines;
        if (!waitUntil(
                [&] {
                    lines += session_.readAllStandardOutput();
                    return lines.contains("PORTAL_PID=") && lines.endsWith('\n');
                },
                40)) {
            why_ = "headless mutter did not come up";
            return;
        }
        env_ = QProcessEnvironment::systemEnvironment();
        for (const QByteArray& line : lines.split('\n')) {
            const int eq = line.indexOf('=');
            if (eq < 0) continue;
            const QString key = QString::fromUtf8(line.left(eq)), value = QString::fromUtf8(line.mid(eq + 1));
            if (key == "PORTAL_PID" || key == "MUTTER_DIR") continue;
            env_.insert(key, value);
        }
        env_.insert("XDG_SESSION_TYPE", "wayland");
        env_.insert("XDG_RUNTIME_DIR", runtime_.path());
        env_.remove("QT_QPA_PLATFORM");
        env_.remove("GDK_BACKEND");
        ok_ = true;
    }
    ~MutterSession() {
        for (auto it = programs_.rbegin(); it != programs_.rend(); ++it) {
            (*it)->closeWriteChannel();
            (*it)->terminate();
            if (!(*it)->waitForFinished(3000)) (*it)->kill(), (*it)->waitForFinished(1000);
        }
        session_.closeWriteChannel();
        session_.terminate();
        if (!session_.waitForFinished(8000)) session_.kill(), session_.waitForFinished(1000);
    }
    bool ok() const { return ok_; }
    const QString& why() const { return why_; }

    // A program of the session, kept until the end: on XWayland, or `native` on Wayland alone.
    QProcess* start(const QString& program, const QStringList& args, bool native = false) {
        auto p = std::make_unique<QProcess>();
        QProcessEnvironment env = env_;
        if (native) {
            env.remove("DISPLAY");
            env.insert("QT_QPA_PLATFORM", "wayland");
        } else {
            env.insert("QT_QPA_PLATFORM", "xcb");
            env.insert("GDK_BACKEND", "x11");
        }
        p->setProcessEnvironment(env);
        p->start(program, args);
        programs_.push_back(std::move(p));
        return programs_.back().get();
    }
    int run(const QString& program, const QStringList& args, QByteArray* out = nullptr) {
        QProcess p;
        p.setProcessEnvironment(env_);
        p.start(program, args);
        if (!p.waitForFinished(15000)) return -1;
        if (out) *out = p.readAllStandardOutput();
        return p.exitCode();
    }
    // One order to the portal's scripted back end.
    bool portal(const QString& method, const QString& argument = {}) {
        QStringList args{"--session", "--print-reply", "--dest=org.freedesktop.impl.portal.desktop.talvoratest",
                         "/control", "org.talvora.TestPortal.Control." + method};
        if (!argument.isEmpty()) args << argument;
        return run("dbus-send", args) == 0;
    }
    // The back end's record of the calls it received.
    QString portalCalls() {
        QByteArray out;
        run("dbus-send",
            {"--session", "--print-reply", "--dest=org.freedesktop.impl.portal.desktop.talvoratest", "/control",
             "org.talvora.TestPortal.Control.Calls"},
            &out);
        return QString::fromUtf8(out).simplified();
    }
    // The X11 window in front on XWayland (0 while a native window is, or none).
    QString activeXWindow() {
        QByteArray out;
        run("xprop", {"-root", "_NET_ACTIVE_WINDOW"}, &out);
        return QString::fromUtf8(out).section('#', 1).trimmed().section(',', 0, 0);
    }

    // An X11 window of that size on XWayland ("200x60"), by its id; empty when none.
    QString xWindowOfSize(const QString& size) {
        QByteArray out;
        run("xwininfo", {"-root", "-children"}, &out);
        for (const QByteArray& line : out.split('\n'))
            if (line.contains(" " + size.toUtf8() + "+")) return QString::fromUtf8(line.trimmed().split(' ').first());
        return {};
    }

private:
    QProcess session_;
    QProcessEnvironment env_;
    QTemporaryDir runtime_;
    QString why_;
    bool ok_ = false;
    std::vector<std::unique_ptr<QProcess>> programs_;
};

#define REQUIRE_MUTTER(session)                                                                                        \
    if (!(session).ok()) GTEST_SKIP() << (session).why().toStdString()

// The lines a process printed so far, gathered across calls.
struct Lines {
    QProcess* p;
    QByteArray seen;
    bool has(const QByteArray& line) {
        seen += p->readAllStandardOutput();
        return seen.split('\n').contains(line);
    }
    QByteArray startingWith(const QByteArray& prefix) {
        seen += p->readAllStandardOutput();
        for (const QByteArray& l : seen.split('\n'))
            if (l.startsWith(prefix)) return l;
        return {};
    }
};

// A native terminal in front, an X11 window behind it that the user was in before: the text and
// the chord reach the terminal, nothing comes up over it, the bubble floats over it without taking
// the keyboard, and the user's clipboard comes back.
TEST(MutterDesktop, TheTextReachesTheNativeWindowInFrontNotTheXWaylandOneBehindAndNothingIsRaised) {
    MutterSession mutter;
    REQUIRE_MUTTER(mutter);
    QTemporaryDir tmp;
    const QString xOut = tmp.filePath("x11.txt"), footOut = tmp.filePath("foot.txt");
    // The user's clipboard, as an X11 program left it.
    QProcess* xclip = mutter.start("sh", {"-c", "printf 'the user note' | xclip -selection clipboard -loops 0 -quiet"});
    (void)xclip;
    Lines x11{mutter.start(built("tests/harness/tools/x11/talvora-front-app"), {"--out", xOut})};
    ASSERT_TRUE(waitUntil([&] { return !x11.startingWith("ready").isEmpty(); }, 20));
    ASSERT_TRUE(waitUntil([&] { return mutter.activeXWindow() != "0x0" && !mutter.activeXWindow().isEmpty(); }, 10));
    Lines road{mutter.start(built("tests/harness/tools/desktop/talvora-desktop-road"), {})};
    ASSERT_TRUE(waitUntil([&] { return road.has("ready"); }, 20));
    // The user opens a native terminal over it and dictates there.
    mutter.start("foot", {"sh", "-c", "stty -icanon -echo; exec cat > " + footOut}, true);
    ASSERT_TRUE(waitUntil([&] { return mutter.activeXWindow() == "0x0"; }, 20)) << mutter.activeXWindow().toStdString();
    spinFor(1.0); // foot's shell behind its window

    // The bubble shows through XWayland while the terminal keeps the keyboard.
    road.p->write("bubble\n");
    ASSERT_TRUE(waitUntil([&] { return !road.startingWith("bubble").isEmpty(); }, 10));
    EXPECT_EQ(road.startingWith("bubble"), "bubble shown");
    QString bubble;
    EXPECT_TRUE(waitUntil([&] { return !(bubble = mutter.xWindowOfSize("200x60")).isEmpty(); }, 10));
    QByteArray info;
    mutter.run("xwininfo", {"-id", bubble}, &info);
    EXPECT_TRUE(info.contains("Map State: IsViewable")) << info.toStdString();
    EXPECT_TRUE(info.contains("Override Redirect State: yes")) << info.toStdString();

    road.p->write("paste words for the terminal\n");
    ASSERT_TRUE(waitUntil([&] { return !road.startingWith("pasted").isEmpty(); }, 20));
    EXPECT_EQ(road.startingWith("pasted"), "pasted ok");
    EXPECT_TRUE(waitUntil([&] { return readAll(footOut) == "words for the terminal"; }, 10))
        << "[" << readAll(footOut).toStdString() << "] " << mutter.portalCalls().toStdString();
    EXPECT_EQ(readAll(xOut), "");
    // Nothing came up over the user's window, before the paste or after it.
    spinFor(0.5);
    EXPECT_EQ(mutter.activeXWindow(), "0x0");
    // The user's clipboard is back once the terminal has read the text.
    QByteArray clip;
    EXPECT_TRUE(waitUntil(
        [&] {
            return mutter.run("xclip", {"-o", "-selection", "clipboard"}, &clip) == 0 && clip == "the user note";
        },
        10))
        << clip.toStdString();
}

TEST(MutterDesktop, AfterTheShortcutDialogIsDeclinedTalvoraHoldToggleStillHolds) {
    MutterSession mutter;
    REQUIRE_MUTTER(mutter);
    ASSERT_TRUE(mutter.portal("Refuse", "boolean:true"));
    Lines road{mutter.start(built("tests/harness/tools/desktop/talvora-desktop-road"), {})};
    ASSERT_TRUE(waitUntil([&] { return road.has("ready"); }, 20));
    // The refusal is told where the user looks, beside what still serves.
    QByteArray said;
    EXPECT_TRUE(waitUntil(
        [&] {
            road.p->write("backends\n");
            spinFor(0.2);
            said = road.startingWith("holdkey");
            road.seen.clear();
            return said.contains("declined");
        },
        15))
        << said.toStdString();
    EXPECT_TRUE(said.startsWith("holdkey compositor binding|")) << said.toStdString();

    EXPECT_EQ(mutter.run(built("talvora"), {"hold", "toggle"}), 0);
    EXPECT_TRUE(waitUntil([&] { return road.has("hold start"); }, 10));
    EXPECT_EQ(mutter.run(built("talvora"), {"hold", "toggle"}), 0);
    EXPECT_TRUE(waitUntil([&] { return road.has("hold stop"); }, 10));
}

} // namespace
} // namespace talvora::test
