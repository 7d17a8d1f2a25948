// Plasma's compositor says which window is in front only through its own scripting interface: a
// headless KWin 5.27 (tests/harness/wayland/kwin-session.sh) with a native Qt and a native GTK
// window, seen and raised through KWinActiveWindowTracker as the application uses it.

#include "platform/linux/KWinActiveWindowTracker.h"
#include "support/Harness.h"

#include <QDBusConnection>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <filesystem>
#include <memory>
#include <pwd.h>
#include <unistd.h>
#include <vector>

namespace talvora::test {
namespace {

// Starts the headless compositor through the harness script, reads its KEY=VALUE lines, connects
// to the session bus they name and launches programs under it; any failed step stores a reason in
// why_ and leaves the session unusable.
class KWinSession {
public:
    KWinSession() {
        if (QStandardPaths::findExecutable("kwin_wayland").isEmpty()) {
            why_ = "needs kwin_wayland";
            return;
        }
        session_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        session_.start("bash",
                       {QString::fromStdString((sourceDir() / "tests/harness/wayland/kwin-session.sh").string())});
        QByteArray lines;
        // Output is added up across polls because each read returns only new bytes, and the
        // trailing newline check keeps a half-written last line from being parsed.
        if (!waitUntil(
                [&] {
                    lines += session_.readAllStandardOutput();
                    return lines.contains("KWIN_DIR=") && lines.endsWith('\n');
                },
                40)) {
            why_ = "headless KWin did not come up";
            return;
        }
        // Lines without '=' are skipped and the value keeps everything after the first '=', so
        // "A=b=c" gives key "A" and value "b=c".
        for (const QByteArray& line : lines.split('\n')) {
            const int eq = line.indexOf('=');
            if (eq < 0) continue;
            values_[QString::fromUtf8(line.left(eq))] = QString::fromUtf8(line.mid(eq + 1));
        }
        // A missing address key reads as an empty string here; the connection name "kwin-test" is
        // the one the destructor disconnects.
        bus_ = QDBusConnection::connectToBus(values_["DBUS_SESSION_BUS_ADDRESS"], "kwin-test");
        if (!bus_.isConnected()) why_ = "cannot reach KWin's bus";
    }
    // Teardown runs in order: launched programs first, then the bus connection, then the script,
    // whose input is closed and which is killed if it has not exited within 8000 ms.
    ~KWinSession() {
        for (auto& p : programs_) {
            p->terminate();
            // A program that ignores terminate within 3000 ms is killed.
            if (!p->waitForFinished(3000)) p->kill(), p->waitForFinished(1000);
        }
        QDBusConnection::disconnectFromBus("kwin-test");
        session_.closeWriteChannel();
        if (!session_.waitForFinished(8000)) session_.kill(), session_.waitForFinished(1000);
    }
    // True only while no step has recorded a reason.
    bool ok() const { return why_.isEmpty(); }
    const QString& why() const { return why_; }
    QDBusConnection bus() const { return bus_; }
    // A native Wayland program (Qt or GTK); its pid.
    qint64 start(const QString& program, const QStringList& args) {
        auto p = std::make_unique<QProcess>();
        // Each program sees the headless display and the session's own runtime folder, is forced
        // onto Wayland for both Qt and GTK, and loses DISPLAY so it cannot open an X11 window
        // instead.
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("WAYLAND_DISPLAY", values_["WAYLAND_DISPLAY"]);
        env.insert("XDG_RUNTIME_DIR", runtime_.path());
        env.insert("QT_QPA_PLATFORM", "wayland");
        env.insert("GDK_BACKEND", "wayland");
        env.remove("DISPLAY");
        p->setProcessEnvironment(env);
        p->start(program, args);
        p->waitForStarted(5000);
        programs_.push_back(std::move(p));
        return programs_.back()->processId();
    }

private:
    QProcess session_;
    std::map<QString, QString> values_;
    // Built with an empty name, the connection stays unconnected until the constructor reaches the
    // bus.
    QDBusConnection bus_{QString()};
    QTemporaryDir runtime_;
    QString why_;
    std::vector<std::unique_ptr<QProcess>> programs_;
};

// Polls the tracker until the front window's wmClass equals appId, and returns false if that never
// happens within the wait.
bool frontIs(KWinActiveWindowTracker& tracker, const std::string& appId) {
    return waitUntil(
        [&] {
            auto front = tracker.frontmost();
            return front && front->wmClass == appId;
        },
        15);
}

TEST(KWinActiveWindow, TheWindowInFrontIsSeenWithItsAppIdTitleAndPidAndAnotherIsRaised) {
    KWinSession kwin;
    // Without kwin_wayland, a started compositor or its bus, the test is skipped with the recorded
    // reason.
    if (!kwin.ok()) GTEST_SKIP() << kwin.why().toStdString();
    // KWin reads our script from our folder; in this test KWin runs as another user, who owns it.
    QTemporaryDir scripts;
    // The script folder changes owner only when the test runs as root and that account exists;
    // otherwise it stays with the current user.
    if (::getuid() == 0)
        if (const passwd* user = ::getpwnam("talvora-sway"))
            ::chown(scripts.path().toUtf8().constData(), user->pw_uid, user->pw_gid);
    KWinActiveWindowTracker tracker(kwin.bus(), scripts.path());
    std::vector<std::string> seen;
    tracker.onActivated = [&](const FrontApplication& app) { seen.push_back(app.wmClass); };

    QTemporaryDir outputs;
    const QString frontApp = QString::fromStdString(
        (std::filesystem::path(TALVORA_BINARY_DIR) / "tests/harness/tools/x11/talvora-front-app").string());
    // The pid returned here is later compared with the pid the tracker reports for the front
    // window.
    const qint64 firstPid = kwin.start(frontApp, {"--out", outputs.filePath("qt.txt"), "--title", "first window"});
    ASSERT_TRUE(frontIs(tracker, "talvora-front-app"));
    EXPECT_TRUE(tracker.seesFrontWindow());
    const FrontApplication first = *tracker.frontmost();
    EXPECT_EQ(first.title, "first window");
    EXPECT_EQ(first.pid, firstPid);
    EXPECT_FALSE(first.ours);

    kwin.start("/usr/bin/python3",
               {QString::fromStdString((sourceDir() / "tests/harness/wayland/gtk-entry.py").string()),
                outputs.filePath("gtk.txt")});
    ASSERT_TRUE(frontIs(tracker, "gtk-entry.py"));
    EXPECT_EQ(tracker.frontmost()->title, "GTK entry");
    // The GTK window must be a different window from the first, and it is also the one
    // lastExternal reports.
    EXPECT_NE(tracker.frontmost()->window, first.window);
    EXPECT_EQ(tracker.lastExternal()->wmClass, "gtk-entry.py");

    // The paste's raise: KWin makes the first window the active one again.
    ASSERT_TRUE(tracker.activateWindow(first.window));
    // The front is polled again rather than read at once, because the change may come after
    // activateWindow returns.
    ASSERT_TRUE(frontIs(tracker, "talvora-front-app"));
    EXPECT_EQ(tracker.frontmost()->window, first.window);
    EXPECT_TRUE(tracker.isFocused(first.window));
    EXPECT_FALSE(tracker.activateWindow(0xdead)); // a window never seen is not asked for
}

} // namespace
} // namespace talvora::test
