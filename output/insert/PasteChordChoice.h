#pragma once
// Which chord pastes into a window, by its WM_CLASS class. Terminal emulators take Ctrl+V as a
// control character for the program inside and paste the clipboard with Ctrl+Shift+V; xterm and
// the rxvt family paste only the PRIMARY selection, with Shift+Insert; everything else pastes with
// Ctrl+V. A window whose class is not known (no class told, as where the compositor names no front
// window) gets Shift+Insert: toolkits paste the clipboard with it and terminals the PRIMARY
// selection, so with both selections holding the text it pastes in either.

#include "platform/ClipboardAccess.h"

#include <string>

namespace talvora {

PasteChord pasteChordForWindowClass(const std::string& wmClass);

} // namespace talvora
