/*
 * Answers what the session supports from the environment and a throwaway X connection, and keeps
 * one long-lived XInput connection open so that threads can open and close their own.
 */
#include "platform/x11/X11Capabilities.h"

#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#include <cstdlib>
#include <cstring>
#include <string>

namespace talvora {

// Either signal is enough: XDG_SESSION_TYPE equal to wayland, or a non-empty WAYLAND_DISPLAY. A
// null or empty value counts as absent.
bool isWaylandSession(const char* xdgSessionType, const char* waylandDisplay) {
    if (xdgSessionType && std::strcmp(xdgSessionType, "wayland") == 0) return true;
    return waylandDisplay && *waylandDisplay;
}

X11Capabilities probeX11Capabilities(const char* displayName) {
    X11Capabilities caps;
    caps.waylandSession = isWaylandSession(std::getenv("XDG_SESSION_TYPE"), std::getenv("WAYLAND_DISPLAY"));
    Display* dpy = XOpenDisplay(displayName);
    if (!dpy) return caps;
    caps.displayOpened = true;
    int ev = 0, err = 0, major = 0, minor = 0;
    caps.hasXTest = XTestQueryExtension(dpy, &ev, &err, &major, &minor) == True;
    int opcode = 0;
    if (XQueryExtension(dpy, "XInputExtension", &opcode, &ev, &err)) {
        // XIQueryVersion is given the version we support and returns the server's, so the answer
        // is checked against 2.2: a server answering 2.1 leaves hasXInput22 false.
        int ximajor = 2, ximinor = 2;
        caps.hasXInput22 =
            XIQueryVersion(dpy, &ximajor, &ximinor) == Success && (ximajor > 2 || (ximajor == 2 && ximinor >= 2));
    }
    // A compositing manager owns _NET_WM_CM_S<screen> while it runs (EWMH).
    const std::string cm = "_NET_WM_CM_S" + std::to_string(DefaultScreen(dpy));
    caps.compositingManager = XGetSelectionOwner(dpy, XInternAtom(dpy, cm.c_str(), False)) != None;
    XCloseDisplay(dpy);
    return caps;
}

void prepareXlibForThreads() {
    XInitThreads();
    // A function-local static, so the connection is opened once across calls and never closed; a
    // failed open stays null.
    static Display* const keeper = [] {
        Display* dpy = XOpenDisplay(nullptr);
        int opcode = 0, ev = 0, err = 0;
        if (dpy && XQueryExtension(dpy, "XInputExtension", &opcode, &ev, &err)) {
            int major = 2, minor = 2;
            XIQueryVersion(dpy, &major, &minor);
        }
        return dpy;
    }();
    (void)keeper;
}

} // namespace talvora
