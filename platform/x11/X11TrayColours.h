#pragma once
// The system tray's colours on X11 (the freedesktop system-tray protocol): the foreground from
// _NET_SYSTEM_TRAY_COLORS on the tray manager's window (the owner of _NET_SYSTEM_TRAY_S<screen>),
// and the background as the screen shows it around that window, the colour that fills most of it.
// The screen is only read where no compositing manager runs: with one, the root window's contents
// are not what the user sees.

#include "platform/TrayColours.h"

namespace talvora::x11 {

// Opens a short-lived connection to the display (nullptr: $DISPLAY). No display or no tray: nothing.
TrayColours readTrayColours(const char* displayName = nullptr);

} // namespace talvora::x11
