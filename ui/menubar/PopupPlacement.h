#pragma once
// Where the tray's popup window goes: next to the tray icon (below a top panel, above a bottom one,
// beside a side one), else at the pointer when the tray gives no geometry; always inside the screen.

#include <QPoint>
#include <QRect>
#include <QSize>

namespace talvora::ui {

inline constexpr int popupGap = 4;

QRect popupGeometry(const QRect& trayIcon, const QPoint& pointer, const QSize& popup, const QRect& screen);
// The tallest a popup may be in the work area and still clear the panel by the gap.
inline int popupHeightLimit(const QRect& area) { return area.height() - 2 * popupGap; }

} // namespace talvora::ui
