#pragma once
// The colours of the desktop's system tray, as far as the tray tells or shows them: the colour it
// asks symbolic icons to be drawn in, and the panel's own colour behind the icons.

#include <QColor>
#include <optional>

namespace talvora {

struct TrayColours {
    std::optional<QColor> foreground;
    std::optional<QColor> background;
};

} // namespace talvora
