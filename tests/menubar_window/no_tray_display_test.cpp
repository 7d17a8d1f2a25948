// A desktop without a tray: the harness's jwm restarted with its dock left out (its task list stays),
// then put back. The menu-bar window is then the application's window in the task bar: it stays
// there through a hold, closing it minimises it, a click on its task-bar button brings it back, its
// settings button opens "Talvora Settings" and its quit button ends the application. A tray that
// comes or goes while running is followed. The clicks are real pointer events (XTest).

#include "menubar_window/MenuBarFixture.h"

#include "app/TalvoraApp.h"
#include "app/TrayIcon.h"
#include "app/WindowRouter.h"
#include "support/TrayLeftOut.h"
#include "support/X11TestTools.h"

#include <QGuiApplication>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QToolButton>

#include "support/XTestInput.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace talvora::test {
namespace {

// A window property of 32-bit items (atoms, windows, cardinals).
std::vector<unsigned long> longs(Display* d, Window w, const char* name, Atom type) {
    std::vector<unsigned long> out;
    Atom actual = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(d, w, XInternAtom(d, name, False), 0, 1024, False, type, &actual, &format, &count, &after,
                           &data) == Success &&
        data && format == 32) {
        const auto* v = reinterpret_cast<const unsigned long*>(data);
        out.assign(v, v + count);
    }
    if (data) XFree(data);
    return out;
}

// How the window manager and the task bar see one of our windows.
struct SeenByDesktop {
    bool inTaskBar = false; // listed in _NET_CLIENT_LIST and not kept out of the task bar
    bool viewable = false;  // mapped on the screen
    bool iconic = false;    // WM_STATE Iconic: minimised
    std::string title;      // _NET_WM_NAME
};

SeenByDesktop seenByDesktop(const QWidget* w) {
    SeenByDesktop seen;
    Display* d = XOpenDisplay(nullptr);
    if (!d || !w || !w->windowHandle()) {
        if (d) XCloseDisplay(d);
        return seen;
    }
    const Window id = w->winId();
    const auto clients = longs(d, DefaultRootWindow(d), "_NET_CLIENT_LIST", XA_WINDOW);
    const auto states = longs(d, id, "_NET_WM_STATE", XA_ATOM);
    const Atom skip = XInternAtom(d, "_NET_WM_STATE_SKIP_TASKBAR", False);
    seen.inTaskBar = std::find(clients.begin(), clients.end(), id) != clients.end() &&
                     std::find(states.begin(), states.end(), skip) == states.end();
    XWindowAttributes a;
    seen.viewable = XGetWindowAttributes(d, id, &a) && a.map_state == IsViewable;
    const Atom wmState = XInternAtom(d, "WM_STATE", False);
    const auto state = longs(d, id, "WM_STATE", wmState);
    seen.iconic = !state.empty() && state[0] == IconicState;
    Atom actual = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(d, id, XInternAtom(d, "_NET_WM_NAME", False), 0, 256, False,
                           XInternAtom(d, "UTF8_STRING", False), &actual, &format, &count, &after, &data) == Success &&
        data)
        seen.title.assign(reinterpret_cast<const char*>(data), count);
    if (data) XFree(data);
    XCloseDisplay(d);
    return seen;
}

// The window manager's frame around one of our windows, as it lies on the screen.
QRect frameOnScreen(const QWidget* w) {
    QRect frame;
    Display* d = XOpenDisplay(nullptr);
    if (!d || !w || !w->windowHandle()) {
        if (d) XCloseDisplay(d);
        return frame;
    }
    Window top = w->winId(), root = None, parent = None, *children = nullptr;
    unsigned int count = 0;
    while (XQueryTree(d, top, &root, &parent, &children, &count)) {
        if (children) XFree(children);
        if (parent == root || parent == None) break;
        top = parent;
    }
    XWindowAttributes a{};
    if (XGetWindowAttributes(d, top, &a) && a.map_state == IsViewable)
        frame = QRect(a.x, a.y, a.width + 2 * a.border_width, a.height + 2 * a.border_width);
    XCloseDisplay(d);
    return frame;
}

class NoTrayOnDisplay : public MenuBarTest {
protected:
    XTestInput pointer;
    bool quitAsked = false;
    std::unique_ptr<TalvoraApp> entry;

    void TearDown() override {
        entry.reset();
        MenuBarTest::TearDown();
    }
    QWidget* menuBarWindow() { return entry->windows().window(WindowRouter::menuBarId); }
    void startEntry() {
        entry = std::make_unique<TalvoraApp>(*app, [this] { quitAsked = true; });
    }
    static void shot(const std::string& name) {
        const auto dir = std::filesystem::path(TALVORA_BINARY_DIR) / "artefacts" / "menubar";
        std::filesystem::create_directories(dir);
        spinFor(0.2);
        talvora::test::grabScreen(QString::fromStdString((dir / (name + ".png")).string()));
    }
    // A hold from key down to key up, with the window looked at while it records.
    void holdWhile(const std::function<void()>& during) {
        app->holdKeyDown();
        advance(0.14);
        // Held alone for a glance: the hold shows.
        for (int i = 0; i < 10 && !app->isHolding(); ++i) advance(0.02);
        ASSERT_TRUE(waitUntil([&] { return app->isHolding(); }));
        advance(0.9); // held alone: a dictation, which is when the popup goes
        spinFor(0.2);
        during();
        app->holdKeyUp();
        advance(0.3);
    }
    // The task-bar button of the only window in the task list: the list starts at the panel's left end.
    QPoint taskBarButton() {
        const QRect screen = QGuiApplication::primaryScreen()->geometry();
        return QPoint(screen.left() + 60, screen.bottom() - 15);
    }
    // jwm's close button: the rightmost square of the title bar.
    static QPoint closeButton(const QWidget* w) {
        const QRect frame = w->frameGeometry();
        const QRect inner = w->geometry();
        const int title = inner.top() - frame.top();
        return QPoint(inner.right() - title / 2, frame.top() + title / 2);
    }
};

#define REQUIRE_DISPLAY()                                                                                              \
    TALVORA_REQUIRE(x11);                                                                                              \
    if (QGuiApplication::platformName() != "xcb") GTEST_SKIP() << "needs the harness's display, not offscreen"

TEST_F(NoTrayOnDisplay, TheWindowStaysInTheTaskBarThroughAHoldMinimisesOnCloseAndQuitEndsTheApplication) {
    REQUIRE_DISPLAY();
    ASSERT_TRUE(pointer.ok());
    TrayLeftOut noTray;
    ASSERT_TRUE(noTray.ok()) << "jwm restarted without its dock";
    ASSERT_TRUE(waitUntil([] { return !TrayIcon::trayAvailable(); }));
    makeReadyApp();
    startEntry();
    ASSERT_TRUE(waitUntil([&] { return menuBarWindow() && seenByDesktop(menuBarWindow()).viewable; }))
        << "the window opens at start";
    QWidget* window = menuBarWindow();
    ASSERT_TRUE(placedForPointer(window));
    EXPECT_TRUE(seenByDesktop(window).inTaskBar);
    EXPECT_EQ(seenByDesktop(window).title, "Talvora");
    shot("no-tray-window");

    holdWhile([&] {
        EXPECT_TRUE(window->isVisible()) << "a hold hid the only way to the application";
        EXPECT_TRUE(seenByDesktop(window).viewable);
        shot("no-tray-window-during-hold");
    });
    EXPECT_TRUE(seenByDesktop(window).viewable);

    // The title bar's close button minimises it into the task bar.
    pointer.click(closeButton(window));
    EXPECT_TRUE(waitUntil([&] {
        const SeenByDesktop seen = seenByDesktop(window);
        return seen.iconic && !seen.viewable;
    })) << "closing minimises";
    EXPECT_TRUE(seenByDesktop(window).inTaskBar);
    shot("no-tray-window-minimised");

    // A click on its task-bar button brings it back.
    pointer.click(taskBarButton());
    EXPECT_TRUE(waitUntil([&] {
        const SeenByDesktop seen = seenByDesktop(window);
        return seen.viewable && !seen.iconic;
    })) << "restored from the task bar";
    ASSERT_TRUE(placedForPointer(window));
    shot("no-tray-window-restored");

    // Settings opens beside it, under the one title the task bar shows and the window is raised by.
    auto* view = qobject_cast<ui::MenuBarView*>(window);
    ASSERT_TRUE(view);
    pointer.click(view->settingsButton());
    QWidget* settings = nullptr;
    ASSERT_TRUE(waitUntil([&] {
        settings = entry->windows().window(WindowRouter::settingsId);
        return settings && seenByDesktop(settings).viewable;
    }));
    EXPECT_TRUE(waitUntil([&] { return seenByDesktop(settings).title == "Talvora Settings"; }))
        << seenByDesktop(settings).title;
    EXPECT_TRUE(seenByDesktop(settings).inTaskBar);
    EXPECT_TRUE(waitUntil([&] { return settings->isActiveWindow(); })) << "the settings window comes to the front";
    EXPECT_TRUE(seenByDesktop(window).viewable) << "the menu-bar window stays";
    shot("no-tray-settings-open");
    settings->close();
    ASSERT_TRUE(waitUntil([&] { return !settings->isVisible(); }));

    // "Quit Talvora" ends the application after the controller's shutdown.
    ASSERT_TRUE(placedForPointer(window));
    EXPECT_EQ(view->quitButton()->accessibleName(), "Quit Talvora");
    pointer.click(view->quitButton());
    EXPECT_TRUE(waitUntil([&] { return quitAsked; })) << "quit";
    EXPECT_TRUE(app->isShutDown());
    entry.reset();
    EXPECT_TRUE(noTray.putBack()) << "the harness's tray is back";
}

// With a long history the window, its title bar and borders included, fits the screen's work
// area: its recents list gives up the height and scrolls.
TEST_F(NoTrayOnDisplay, TheWindowWithItsFrameFitsTheWorkArea) {
    REQUIRE_DISPLAY();
    TrayLeftOut noTray;
    ASSERT_TRUE(noTray.ok()) << "jwm restarted without its dock";
    ASSERT_TRUE(waitUntil([] { return !TrayIcon::trayAvailable(); }));
    makeReadyApp();
    for (int i = 0; i < 12; ++i)
        insertRow("a dictation long enough to wrap onto a few lines of the recents list, number " +
                  std::to_string(i) + ", with some more words after it");
    startEntry();
    ASSERT_TRUE(waitUntil([&] { return menuBarWindow() && seenByDesktop(menuBarWindow()).viewable; }));
    QWidget* window = menuBarWindow();
    const QRect area = window->screen()->availableGeometry();
    ASSERT_LT(area.height(), window->screen()->geometry().height()) << "the task bar takes its room";
    auto* scroll = qobject_cast<ui::MenuBarView*>(window)->recents()->findChild<QScrollArea*>();
    ASSERT_TRUE(scroll);
    EXPECT_TRUE(waitUntil([&] {
        const QRect frame = frameOnScreen(window);
        return frame.isValid() && area.contains(frame) && scroll->verticalScrollBar()->maximum() > 0;
    })) << "frame " << frameOnScreen(window).y() << "+" << frameOnScreen(window).height() << " in the work area "
        << area.y() << "+" << area.height();
    shot("no-tray-window-long-history");
}

TEST_F(NoTrayOnDisplay, ATrayThatGoesAndComesBackIsFollowed) {
    REQUIRE_DISPLAY();
    ASSERT_TRUE(pointer.ok());
    ASSERT_TRUE(TrayIcon::trayAvailable());
    makeReadyApp();
    startEntry();
    spinFor(0.5);
    EXPECT_FALSE(menuBarWindow() && menuBarWindow()->isVisible()) << "with a tray, nothing opens by itself";

    {
        TrayLeftOut noTray;
        ASSERT_TRUE(noTray.ok());
        // The window goes to the task bar, minimised, out of the way of what the user is doing.
        ASSERT_TRUE(waitUntil([&] { return menuBarWindow() && seenByDesktop(menuBarWindow()).inTaskBar; }, 5.0))
            << "without the tray the window is put in the task bar";
        QWidget* window = menuBarWindow();
        EXPECT_TRUE(waitUntil([&] { return seenByDesktop(window).iconic; }));
        shot("tray-gone-window-in-task-bar");
        pointer.click(taskBarButton());
        EXPECT_TRUE(waitUntil([&] { return seenByDesktop(window).viewable; })) << "restored from the task bar";
        ASSERT_TRUE(placedForPointer(window));
        holdWhile([&] { EXPECT_TRUE(seenByDesktop(window).viewable) << "a hold hid it"; });
        shot("tray-gone-window-restored");

        // The panel comes back with its tray: the window gives way to the icon again.
        ASSERT_TRUE(noTray.putBack());
        EXPECT_TRUE(waitUntil([&] { return !window->isVisible(); }, 5.0)) << "the window went back behind the icon";
    }

    // The icon docks again; a click on it opens the popup, and a hold closes it.
    QRect icon;
    ASSERT_TRUE(waitUntil([&] {
        spinFor(0.2);
        const QRect g = entry->tray().geometry();
        const bool still = g == icon && g.isValid() && g.width() > 0 && g.x() > 0;
        icon = g;
        return still;
    })) << "the icon is docked in the tray again";
    pointer.click(icon.center());
    ASSERT_TRUE(waitUntil([&] { return entry->windows().isVisible(WindowRouter::menuBarId); }));
    QWidget* popup = menuBarWindow();
    EXPECT_FALSE(seenByDesktop(popup).inTaskBar) << "a popup beside the icon";
    shot("tray-back-popup-open");
    holdWhile([&] { EXPECT_TRUE(waitUntil([&] { return !popup->isVisible(); })) << "a hold closes the popup"; });
}

} // namespace
} // namespace talvora::test
