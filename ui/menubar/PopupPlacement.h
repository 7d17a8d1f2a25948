#pragma once
// Where the tray's popup window goes: next to the tray icon (below a top panel, above a bottom one,
// beside a side one), else at the pointer when the tray gives no geometry; always inside the screen.

#include <QPoint>
#include <QRect>
#include <QSize>

namespace talvora::ui {

QRect popupGeometry(const QRect& trayIcon, const QPoint& pointer, const QSize& popup, const QRect& screen);

} // namespace talvora::ui
