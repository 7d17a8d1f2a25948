#include "ui/menubar/RecentsLayout.h"

#include <QTextBoundaryFinder>

#include <algorithm>

namespace talvora::ui {

int recentsAreaHeight(int rowsHeight, int limit) {
    const int most = std::max(recentsMinimumHeight, std::min(recentsMaximumHeight, limit));
    return std::clamp(rowsHeight, recentsMinimumHeight, most);
}

QString breakableText(const QString& text, const QFontMetrics& metrics, int width) {
    QString out;
    out.reserve(text.size());
    qsizetype i = 0;
    while (i < text.size()) {
        if (text.at(i).isSpace()) {
            out += text.at(i++);
            continue;
        }
        qsizetype end = i;
        while (end < text.size() && !text.at(end).isSpace()) ++end;
        const QString run = text.mid(i, end - i);
        if (metrics.horizontalAdvance(run) <= width) {
            out += run;
        } else {
            // Between user-perceived characters, never inside one.
            QTextBoundaryFinder graphemes(QTextBoundaryFinder::Grapheme, run);
            qsizetype from = 0;
            for (qsizetype to = graphemes.toNextBoundary(); to > 0; to = graphemes.toNextBoundary()) {
                if (from > 0) out += QChar(0x200B);
                out += run.mid(from, to - from);
                from = to;
            }
        }
        i = end;
    }
    return out;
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
