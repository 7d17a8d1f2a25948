#pragma once
// The overlay's sizing and placement rules as plain functions of text and screen geometry.

#include "base/Utf8Text.h"

#include <QPoint>
#include <QRect>
#include <QSize>
#include <QString>
#include <vector>

namespace talvora::overlay {

using text::characterCount;
// Main text size: 36 up to 220 characters, 32 up to 420, 28 up to 700, else 24.
int textPointSize(int characterCount);

// Index of the first frame containing the point, or -1.
int screenIndexForPoint(const std::vector<QRect>& frames, QPoint point);
// Top-left corner that centres a window of the given size on the area (halves rounded away from 0).
QPoint centeredOrigin(const QRect& area, QSize size);

} // namespace talvora::overlay
