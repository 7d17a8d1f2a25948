#include "output/insert/PasteChordChoice.h"

#include "base/Utf8Text.h"

#include <algorithm>
#include <array>
#include <string_view>

namespace talvora {

namespace {

// WM_CLASS class names and Wayland application ids (compared without case) of terminal emulators
// whose paste is Ctrl+Shift+V.
constexpr std::array<std::string_view, 41> terminalClasses = {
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
    "com.mitchellh.ghostty",
    "ghostty",
    "org.gnome.ptyxis",
    "ptyxis",
    "org.gnome.console",
    "foot",
    "footclient",
    "yakuake",
    "com.raggesilver.blackbox",
    "blackbox",
    "tabby",
    "hyper",
    "termite",
    "contour",
    "io.elementary.terminal",
    "org.kde.konsole",
    "org.gnome.terminal",
    "com.gexperts.tilix",
    "org.kde.yakuake",
};

// Classes of xterm and the rxvt family: no chord of theirs pastes the clipboard; Shift+Insert
// pastes the PRIMARY selection (xterm's default translation: insert-selection(PRIMARY, CUT_BUFFER0)).
constexpr std::array<std::string_view, 6> primaryPasteClasses = {
    "xterm", "uxterm", "rxvt", "urxvt", "rxvt-unicode", "mrxvt",
};

template <size_t N>
bool listed(const std::array<std::string_view, N>& list, const std::string& name) {
    return std::find(list.begin(), list.end(), name) != list.end();
}

} // namespace

PasteChord pasteChordForWindowClass(const std::string& wmClass) {
    const std::string name = text::lowered(wmClass);
    if (name.empty()) return PasteChord::shiftInsert;
    if (listed(primaryPasteClasses, name)) return PasteChord::shiftInsert;
    return listed(terminalClasses, name) ? PasteChord::ctrlShiftV : PasteChord::ctrlV;
}

} // namespace talvora
