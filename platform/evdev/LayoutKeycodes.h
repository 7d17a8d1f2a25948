#pragma once
// Which keys the user's layout makes level shifts (AltGr: ISO_Level3_Shift, ISO_Level5_Shift,
// Mode_switch), so the keyboard-device reader says truly whether a hold key types characters:
// right Alt is AltGr on a German or British layout and plain Alt on a US one.

#include <functional>
#include <string>
#include <vector>

namespace talvora::evdev {

// The key codes (X numbering: evdev + 8) that carry the key symbol in the layout.
using LayoutKeycodes = std::function<std::vector<unsigned>(unsigned long keysym)>;

struct LayoutNames {
    std::string layout, variant, options, model;
};

// The layout's keys for the symbol, compiled with xkbcommon from the names (empty names: its defaults,
// which follow XKB_DEFAULT_LAYOUT and friends).
std::vector<unsigned> keycodesInLayout(const LayoutNames& names, unsigned long keysym);

// The system's keyboard layout as /etc/default/keyboard names it (XKBLAYOUT, XKBVARIANT, XKBOPTIONS,
// XKBMODEL); xkbcommon's defaults where the file says nothing.
LayoutNames systemLayoutNames(const std::string& file = "/etc/default/keyboard");

} // namespace talvora::evdev
