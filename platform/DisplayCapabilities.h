#pragma once
// What the display offers the application: synthetic key events (used to paste) and raw key events
// on the root window (used to watch the hold key).

namespace talvora {

struct DisplayCapabilities {
    bool displayOpened = false;
    bool hasXTest = false;
    bool hasXInput22 = false;
};

} // namespace talvora
