#pragma once
// What the hold-to-talk tests with the built application do on the harness display besides the
// key and the microphone (AppSession): bring up the program a text is said for as a user does,
// place its windows, and look at what is on the screen: the active window, the windows of a
// process that show, among them our bubble.

#include "e2e/AppSession.h"
#include "platform/x11/X11FrontApplicationTracker.h"
#include "support/X11TestTools.h"

#include <QPoint>
#include <QRect>
#include <QString>
#include <QVariant>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

typedef struct _XDisplay Display;

namespace talvora::test {

// A user who finished setup and keeps background listening off (capture starts with the hold),
// with the tiny model installed and an espeak-ng sentence to say; the application starts with
// startApp (the preferences in `prefs` then).
class DictationEndToEnd : public ::testing::Test {
protected:
    void SetUp() override;
    void startApp(const QProcessEnvironment& extra = {});
    std::string testName() const { return ::testing::UnitTest::GetInstance()->current_test_info()->name(); }

    std::unique_ptr<AppSession> session;
    std::map<std::string, QVariant> prefs;
    std::string speech; // the sentence's WAV file
    QString frontOut;   // what the front application's field gets
    std::unique_ptr<FrontApp> front;
    x11::X11FrontApplicationTracker tracker;
};

// The same, for tests that read the clipboard as another client does (xclip), with the front
// program started and in front once the application is ready.
class ClipboardDictationEndToEnd : public DictationEndToEnd {
protected:
    void SetUp() override;
    void startAppAndFront();
};

// A talvora-front-app writing what its field gets into `out`, the active window with the focus in
// its field; null when it does not start or does not come to the front.
// With pasteDelayMs, it reads the clipboard that long after each Ctrl+V (a busy program).
std::unique_ptr<FrontApp> openFrontApp(const QString& out, x11::X11FrontApplicationTracker& tracker,
                                       int pasteDelayMs = 0);

// Two of them side by side, so that a click reaches the one clicked; the first is the active
// window. Null members when either does not come up.
struct SideBySide {
    std::unique_ptr<FrontApp> first, second;
    unsigned long firstWindow = 0, secondWindow = 0;
};
SideBySide openSideBySide(const QString& firstOut, const QString& secondOut, x11::X11FrontApplicationTracker& tracker,
                          int firstPasteDelayMs = 0);

// A text as a front application's field keeps it: line breaks, not their spelling ("\r\n" and
// "\r" arrive as "\n"). The tiny model's random tokens hold such breaks now and then.
QString asTyped(QString text);

// One target of the clipboard as another client (xclip) reads it; the loop turns meanwhile.
QByteArray clipboardTarget(const QString& target);

// A window of a process as it shows on the screen.
struct ShownWindow {
    unsigned long id = 0;
    QRect frame; // on the screen
    std::string title;
    bool managed = false; // a window of the task bar; not menus, the tray's icons, the overlay
};

// Every window of the process that can be seen now, managed by the window manager or not; on
// `display` when given (a loop that looks often keeps one open), else on a connection of its own.
std::vector<ShownWindow> shownWindowsOf(pid_t pid, Display* display = nullptr);
std::optional<ShownWindow> shownWindow(pid_t pid, const std::function<bool(const ShownWindow&)>& which,
                                       Display* display = nullptr);
// Whether the process's bubble ("Talvora overlay") is on the screen.
bool bubbleShown(pid_t pid, Display* display = nullptr);

// _NET_ACTIVE_WINDOW (0: none).
unsigned long activeWindow();
// The middle of a managed window on the screen.
QPoint middleOf(unsigned long window);
// Asks the window manager to place a window's top left corner there.
void moveWindow(unsigned long window, int x, int y);

} // namespace talvora::test
