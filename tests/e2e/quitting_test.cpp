// Ending the built application on a desktop without a tray, where its window sits in the task bar
// and closing that window only minimises it: its quit button, clicked with the pointer, and each
// termination signal end the process after the controller's shutdown.
#include "e2e/AppSession.h"

#include "support/TrayLeftOut.h"
#include "support/XTestInput.h"

#include <QRect>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <csignal>
#include <gtest/gtest.h>

using namespace talvora::test;

namespace {

// The application's own window ("Talvora", with its pid) as it lies on the screen; empty while it
// is not mapped.
QRect applicationWindow(qint64 pid) {
    QRect found;
    Display* d = XOpenDisplay(nullptr);
    if (!d) return found;
    const Window root = DefaultRootWindow(d);
    auto longs = [&](Window w, const char* name, Atom type) {
        std::vector<unsigned long> out;
        Atom actual = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(d, w, XInternAtom(d, name, False), 0, 1024, False, type, &actual, &format, &count,
                               &after, &data) == Success &&
            data && format == 32) {
            const auto* v = reinterpret_cast<const unsigned long*>(data);
            out.assign(v, v + count);
        }
        if (data) XFree(data);
        return out;
    };
    for (unsigned long w : longs(root, "_NET_CLIENT_LIST", XA_WINDOW)) {
        const auto pids = longs(w, "_NET_WM_PID", XA_CARDINAL);
        char* name = nullptr;
        const bool ours = !pids.empty() && static_cast<qint64>(pids[0]) == pid && XFetchName(d, w, &name) && name &&
                          std::string(name) == "Talvora";
        if (name) XFree(name);
        XWindowAttributes a{};
        if (!ours || !XGetWindowAttributes(d, w, &a) || a.map_state != IsViewable) continue;
        int x = 0, y = 0;
        Window child = None;
        XTranslateCoordinates(d, w, root, 0, 0, &x, &y, &child);
        found = QRect(x, y, a.width, a.height);
    }
    XCloseDisplay(d);
    return found;
}

class QuitWithoutTrayEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        TALVORA_REQUIRE(x11);
        TALVORA_REQUIRE(pulse);
        noTray_ = std::make_unique<TrayLeftOut>();
        ASSERT_TRUE(noTray_->ok()) << "jwm restarted without its dock";
        session.installTinyModel();
        session.setPreferences({{"hasCompletedOnboarding", true}, {"asrModel", "0.6B-8bit"}});
        ASSERT_TRUE(session.start());
        ASSERT_TRUE(session.waitUntilReady()) << session.log();
        ASSERT_TRUE(waitUntil([&] { return applicationWindow(session.process().processId()).isValid(); }, 10))
            << "without a tray the window opens in the task bar";
    }
    void TearDown() override {
        if (noTray_) EXPECT_TRUE(noTray_->putBack()) << "the harness's tray is back";
    }

    // Ended by itself, with status 0, after the controller's shutdown ran once.
    void expectCleanEnd(bool ended) {
        EXPECT_TRUE(ended) << "the application still runs";
        EXPECT_EQ(session.process().state(), QProcess::NotRunning);
        EXPECT_EQ(session.countInLog("shutdown: done"), 1) << session.log();
    }

    AppSession session;
    std::unique_ptr<TrayLeftOut> noTray_;
};

TEST_F(QuitWithoutTrayEndToEnd, TheQuitButtonEndsTheApplication) {
    XTestInput pointer;
    ASSERT_TRUE(pointer.ok());
    const qint64 pid = session.process().processId();
    const QRect window = applicationWindow(pid);
    AppSession::screenshot("quit-no-tray-window");
    // The power button ends the top row: 22 px square, inside the window's 12 px margin.
    const QPoint quitButton(window.right() - 12 - 11, window.top() + 12 + 12);
    pointer.click(quitButton);
    const bool ended = waitUntil([&] { return session.process().state() == QProcess::NotRunning; }, 20);
    AppSession::screenshot("quit-no-tray-after-quit-button");
    expectCleanEnd(ended && session.process().exitStatus() == QProcess::NormalExit &&
                   session.process().exitCode() == 0);
    EXPECT_EQ(session.countInLog("Menu quit requested"), 1) << "the click reached the quit button";
    EXPECT_FALSE(applicationWindow(pid).isValid()) << "its window is gone";
}

// SIGTERM from the session, Ctrl-C in its terminal, and the terminal closed.
class QuitWithoutTraySignal : public QuitWithoutTrayEndToEnd, public ::testing::WithParamInterface<int> {};

TEST_P(QuitWithoutTraySignal, TheSignalEndsTheApplication) {
    const int signalNumber = GetParam();
    AppSession::screenshot("quit-no-tray-before-signal-" + std::to_string(signalNumber));
    const bool ended = session.endWithSignal(signalNumber);
    AppSession::screenshot("quit-no-tray-after-signal-" + std::to_string(signalNumber));
    expectCleanEnd(ended);
}

INSTANTIATE_TEST_SUITE_P(Signals, QuitWithoutTraySignal, ::testing::Values(SIGTERM, SIGINT, SIGHUP),
                         [](const ::testing::TestParamInfo<int>& info) {
                             switch (info.param) {
                             case SIGTERM: return std::string("Term");
                             case SIGINT: return std::string("Interrupt");
                             default: return std::string("Hangup");
                             }
                         });

} // namespace
