#pragma once
// What the X display offers the application: XTest (synthetic key events, used to paste) and
// XInput2 2.2 or later (raw key events on the root window, used to watch the hold key), and a
// compositing manager (the owner of _NET_WM_CM_S<screen>).

#include "platform/DisplayCapabilities.h"

namespace talvora {

using X11Capabilities = DisplayCapabilities;

// Opens a short-lived connection to the display (nullptr: $DISPLAY) and asks; the session type comes
// from the environment. No display: all the display's answers false.
X11Capabilities probeX11Capabilities(const char* displayName = nullptr);

// Makes Xlib safe for the process's threads, each with short-lived connections of its own: called
// first in main, before any other Xlib call. Besides XInitThreads, it keeps one connection with
// XInput in use for the process's life: libXi frees its table of displays when the last one using
// it closes, unlocked, so a thread closing its connection could free it under another thread
// opening one.
void prepareXlibForThreads();

} // namespace talvora
