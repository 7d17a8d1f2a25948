#pragma once
// The windows name their icons by the symbol names of the original design ("gearshape",
// "checkmark.circle.fill", ...). Each symbol maps to a freedesktop icon-theme name, with an SVG of our
// own in resources/icons as the fallback when the desktop's theme lacks it. One table, every window.

#include <QColor>
#include <QIcon>
#include <QPixmap>

#include <string>
#include <string_view>
#include <vector>

namespace talvora::ui {

struct SymbolIconEntry {
    std::string_view symbol;
    std::string_view themeName; // freedesktop icon naming specification
};

// Every symbol the windows use.
const std::vector<SymbolIconEntry>& symbolIconTable();

// The themed icon when the theme has it and no tint is asked for; else the bundled SVG, tinted.
// An unknown symbol gives a null icon.
QIcon symbolIcon(std::string_view symbol, const QColor& tint = QColor());
// The bundled SVG drawn at size × size logical pixels in the colour (never the theme's).
QPixmap symbolPixmap(std::string_view symbol, int size, const QColor& colour);

} // namespace talvora::ui
