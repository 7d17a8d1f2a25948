#include "ui/menubar/RecentsLayout.h"

#include "base/Utf8Text.h"

#include <algorithm>

namespace talvora::ui {

int recentsContentHeight(const std::vector<std::string>& displayTexts) {
    if (displayTexts.empty()) return 50;
    const std::size_t rows = std::min<std::size_t>(displayTexts.size(), 25);
    long long sum = 0;
    for (std::size_t i = 0; i < rows; ++i) {
        const long long c =
            std::max<long long>(1, static_cast<long long>(text::characterCount(text::trimmed(displayTexts[i]))));
        sum += std::max<long long>(24, (c + 19) / 20 * 24) + 18 + 12;
    }
    sum += 8;
    return static_cast<int>(std::clamp<long long>(sum, 50, 600));
}

TextStyle recentsRowTextStyle(std::size_t n) {
    if (n >= 221) return TextStyle::subheadline;
    if (n >= 111) return TextStyle::callout;
    return TextStyle::body;
}

QString recentsRowTime(double timestamp, const QDateTime& now, const QLocale& locale) {
    const QDateTime at = QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(timestamp * 1000.0), now.timeZone());
    const QString time = locale.toString(at.time(), QLocale::ShortFormat);
    if (at.date() == now.date()) return time;
    return locale.toString(at.date(), QLocale::ShortFormat) + QStringLiteral(" ") + time;
}

} // namespace talvora::ui
