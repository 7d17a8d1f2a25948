#pragma once
// What the display offers the application: synthetic key events (used to paste), raw key events
// on the root window (used to watch the hold key), and whether a compositing manager draws
// translucent windows (without one, their transparent parts show black). In a Wayland session the
// display is XWayland's: it offers both kinds of key events, but only for X11 programs.

namespace talvora {

struct DisplayCapabilities {
    bool displayOpened = false;
    bool hasXTest = false;
    bool hasXInput22 = false;
    bool compositingManager = false;
    bool waylandSession = false;
};

// A Wayland session: XDG_SESSION_TYPE is "wayland" or WAYLAND_DISPLAY is set (either may be null).
bool isWaylandSession(const char* xdgSessionType, const char* waylandDisplay);

} // namespace talvora
