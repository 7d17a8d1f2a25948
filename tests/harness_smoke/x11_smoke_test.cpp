// The harness's X server is up with a window manager that publishes the active window and owns the
// system tray selection.
#include "support/Harness.h"

#include <QSystemTrayIcon>
#include <cstdlib>
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace {

TEST(HarnessSmoke, X11ServerHasWindowManagerAndTray) {
    TALVORA_REQUIRE(x11);
    Display* dpy = XOpenDisplay(nullptr);
    ASSERT_NE(dpy, nullptr) << "cannot open " << std::getenv("DISPLAY");
    Window root = DefaultRootWindow(dpy);

    // Reads the first item of a root window property of type WINDOW; present holds only for
    // exactly one 32-bit item, and data is freed whenever Xlib returned it.
    auto windowProperty = [&](const char* name, bool& present) -> Window {
        Atom type = 0;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        present = XGetWindowProperty(dpy, root, XInternAtom(dpy, name, False), 0, 1, False, XA_WINDOW, &type, &format,
                                     &count, &after, &data) == Success &&
                  type == XA_WINDOW && format == 32 && count == 1;
        // Xlib hands back format-32 items as longs, which matches Window's size.
        Window w = present ? *reinterpret_cast<Window*>(data) : 0;
        if (data) XFree(data);
        return w;
    };
    bool present = false;
    Window wmCheck = windowProperty("_NET_SUPPORTING_WM_CHECK", present);
    EXPECT_TRUE(present && wmCheck != 0) << "no EWMH window manager";
    // Only presence is checked; the value may be 0 when no window is active.
    windowProperty("_NET_ACTIVE_WINDOW", present);
    EXPECT_TRUE(present) << "_NET_ACTIVE_WINDOW is missing on the root window";
    // The tray selection for screen 0 must have an owner.
    EXPECT_NE(XGetSelectionOwner(dpy, XInternAtom(dpy, "_NET_SYSTEM_TRAY_S0", False)), Window(0))
        << "nobody owns the system tray selection";
    XCloseDisplay(dpy);

    // Asked after closing the display; Qt answers through its own connection.
    EXPECT_TRUE(QSystemTrayIcon::isSystemTrayAvailable());
}

} // namespace
