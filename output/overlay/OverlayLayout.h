#pragma once
// The overlay's sizing and placement rules as plain functions of text and screen geometry.

#include "base/Utf8Text.h"

#include <QFont>
#include <QPoint>
#include <QRect>
#include <QSize>
#include <QString>
#include <QStringList>
#include <vector>

namespace talvora::overlay {

using text::characterCount;
// Main text size: 36 up to 220 characters, 32 up to 420, 28 up to 700, else 24.
int textPointSize(int characterCount);

// Index of the first frame containing the point, or -1.
int screenIndexForPoint(const std::vector<QRect>& frames, QPoint point);
// Top-left corner that centres a window of the given size on the area (halves rounded away from 0).
QPoint centeredOrigin(const QRect& area, QSize size);

// Free space kept between the bubble and each edge of the screen's work area.
constexpr int screenMargin = 24;
// The largest bubble a work area holds: the area less the margin on every side.
QSize maxBubbleSize(const QRect& workArea);

// Which part of a text that has more lines than its room stays: a live preview keeps its newest
// words (the end), every other text its beginning.
enum class KeptPart { end, start };

// The text broken into lines no wider than `width` in `font`: at its own line breaks, at word
// boundaries, and inside a word only where the word alone is wider than a line. Trailing blanks of
// each line are dropped. With more than `maxLines` lines (at least one is always kept), the kept
// part is marked with "…" where the text was cut: before the first kept line (KeptPart::end) or
// after the last one (KeptPart::start), each marked line still within `width`.
QStringList wrappedLines(const QString& text, const QFont& font, int width, int maxLines, KeptPart kept);

} // namespace talvora::overlay
