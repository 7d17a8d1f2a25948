#pragma once
// Which chord pastes into a window, by its WM_CLASS class. Terminal emulators take Ctrl+V as a
// control character for the program inside and paste the clipboard with Ctrl+Shift+V; xterm and
// the rxvt family paste only the PRIMARY selection, with Shift+Insert; everything else pastes with
// Ctrl+V.

#include "platform/ClipboardAccess.h"

#include <string>

namespace talvora {

PasteChord pasteChordForWindowClass(const std::string& wmClass);

} // namespace talvora
