#pragma once
// The recents list's arithmetic: the estimated height of the area, the text style of a row by its
// length, and the time shown under a row.

#include "ui/widgets/TextStyles.h"

#include <QDateTime>
#include <QLocale>
#include <QString>
#include <QTimeZone>

#include <string>
#include <vector>

namespace talvora::ui {

inline constexpr int recentsShownCharacters = 500;
inline constexpr int recentsMaxLines = 8;
inline constexpr double copiedConfirmationSeconds = 1.5;

// From the display texts in list order: 50 when empty; else over the first 25 rows,
// ceil(max(c, 1) / 20) × 24 + 18 + 12 each (c: trimmed characters), plus 8, clamped to 50…600.
int recentsContentHeight(const std::vector<std::string>& displayTexts);
// By the trimmed character count: 221 or more subheadline, 111–220 callout, up to 110 body.
TextStyle recentsRowTextStyle(std::size_t trimmedCharacters);
// The short time of day in the locale; rows from another day than `now` also show the short date.
QString recentsRowTime(double timestamp, const QDateTime& now, const QLocale& locale);

} // namespace talvora::ui
