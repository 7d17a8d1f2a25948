#pragma once
// What the display offers the application: synthetic key events (used to paste), raw key events
// on the root window (used to watch the hold key), and whether a compositing manager draws
// translucent windows (without one, their transparent parts show black).

namespace talvora {

struct DisplayCapabilities {
    bool displayOpened = false;
    bool hasXTest = false;
    bool hasXInput22 = false;
    bool compositingManager = false;
};

} // namespace talvora
