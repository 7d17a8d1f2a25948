#include "output/insert/PasteChordChoice.h"

#include "base/Utf8Text.h"

#include <algorithm>
#include <array>
#include <string_view>

namespace talvora {

namespace {

// WM_CLASS class names (compared without case) of terminal emulators whose paste is Ctrl+Shift+V.
// xterm and rxvt are not here: neither pastes the clipboard by a Ctrl chord out of the box.
constexpr std::array<std::string_view, 22> terminalClasses = {
    "lxterminal",
    "gnome-terminal",
    "gnome-terminal-server",
    "xfce4-terminal",
    "mate-terminal",
    "sakura",
    "tilix",
    "terminator",
    "konsole",
    "kitty",
    "alacritty",
    "qterminal",
    "terminology",
    "tilda",
    "guake",
    "roxterm",
    "st",
    "st-256color",
    "kgx",
    "org.wezfurlong.wezterm",
    "deepin-terminal",
    "cool-retro-term",
};

} // namespace

PasteChord pasteChordForWindowClass(const std::string& wmClass) {
    const std::string name = text::lowered(wmClass);
    const bool terminal = std::find(terminalClasses.begin(), terminalClasses.end(), name) != terminalClasses.end();
    return terminal ? PasteChord::ctrlShiftV : PasteChord::ctrlV;
}

} // namespace talvora
