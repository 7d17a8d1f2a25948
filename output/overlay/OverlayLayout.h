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

// The most characters of one text the bubble or the action toast lays out (the recents list shows
// as many): a longer text, a rewrite reply of up to a mebibyte among them, is cut to this many
// before any layout, so the main thread's work for it never grows with the text.
constexpr qsizetype maxShownCharacters = 500;

// The part of the text that is laid out: all of it when it has at most maxShownCharacters
// characters, else that many from its end (KeptPart::end) or its beginning (KeptPart::start),
// marked with "…" where it was cut. A character is never split.
QString shownPart(const QString& text, KeptPart kept);

// The text's shown part (see shownPart) broken into lines no wider than `width` in `font`: at its
// own line breaks, at word boundaries, and inside a word only where the word alone is wider than a
// line. Trailing blanks of each line are dropped. Where the text was cut, or it has more than
// `maxLines` lines (at least one is always kept), the kept part is marked with "…": before the
// first kept line (KeptPart::end) or after the last one (KeptPart::start), each marked line still
// within `width`.
QStringList wrappedLines(const QString& text, const QFont& font, int width, int maxLines, KeptPart kept);

} // namespace talvora::overlay
