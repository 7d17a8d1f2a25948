#pragma once
// The recents list's arithmetic: the bounds of the area's height, the text style of a row by its
// length, where a row's text may break and where it is cut, and the time shown under a row.

#include "ui/widgets/TextStyles.h"

#include <QDateTime>
#include <QFont>
#include <QFontMetrics>
#include <QLocale>
#include <QString>
#include <QTimeZone>

#include <string>
#include <vector>

namespace talvora::ui {

inline constexpr int recentsShownCharacters = 500;
inline constexpr int recentsMaxLines = 8;
inline constexpr double copiedConfirmationSeconds = 1.5;

// The area is as tall as its rows are laid out, within these bounds (the rows scroll beyond);
// the empty state takes the least.
inline constexpr int recentsMinimumHeight = 50;
inline constexpr int recentsMaximumHeight = 600;
int recentsAreaHeight(int rowsHeight, int limit);
// The text with a zero-width space between the characters of every run without a blank that is
// wider than `width`: such a run wraps anywhere instead of widening its row.
QString breakableText(const QString& text, const QFontMetrics& metrics, int width);
// The text as it fits in `maxLines` lines of `width` (wrapped at blanks and at the breaks
// breakableText puts in): itself when it fits, else as much of its beginning as fits with "…".
QString textWithinLines(const QString& text, const QFont& font, int width, int maxLines);
// By the trimmed character count: 221 or more subheadline, 111–220 callout, up to 110 body.
TextStyle recentsRowTextStyle(std::size_t trimmedCharacters);
// The short time of day in the locale; rows from another day than `now` also show the short date.
QString recentsRowTime(double timestamp, const QDateTime& now, const QLocale& locale);

} // namespace talvora::ui
