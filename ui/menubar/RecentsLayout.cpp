/*
 * Stateless helpers for the recents list; each result depends only on the arguments. breakableText
 * inserts zero-width spaces into over-wide runs. textWithinLines then counts wrapped lines, with
 * those spaces counting as break points, and strips any spaces left dangling before the ellipsis.
 */
#include "ui/menubar/RecentsLayout.h"

#include <QTextBoundaryFinder>
#include <QTextLayout>
#include <QTextOption>

#include <algorithm>

namespace talvora::ui {

int recentsAreaHeight(int rowsHeight, int limit) {
    // For example, a limit of 30 gives max(50, min(600, 30)) = 50, and a limit of 1000 gives 600.
    // Rows 20 px tall then take 50, and rows 700 px tall take 600.
    const int most = std::max(recentsMinimumHeight, std::min(recentsMaximumHeight, limit));
    return std::clamp(rowsHeight, recentsMinimumHeight, most);
}

QString breakableText(const QString& text, const QFontMetrics& metrics, int width) {
    QString out;
    out.reserve(text.size());
    qsizetype i = 0;
    // Whitespace is copied one character at a time; each run of non-space characters is measured
    // as a whole.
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
                // The zero-width space goes between graphemes, never before the first one. A
                // too-wide run "abc" becomes a, space, b, space, c.
                if (from > 0) out += QChar(0x200B);
                out += run.mid(from, to - from);
                from = to;
            }
        }
        i = end;
    }
    return out;
}

namespace {

// How many lines the text takes at `width`, line breaks of any kind forcing one.
int lineCount(QString text, const QFont& font, int width) {
    // "\r\n" is replaced first, so it becomes one line separator rather than two.
    text.replace(QStringLiteral("\r\n"), QString(QChar::LineSeparator));
    for (QChar c : {QChar(u'\n'), QChar(u'\r'), QChar(QChar::ParagraphSeparator)}) text.replace(c, QChar::LineSeparator);
    QTextLayout layout(text, font);
    QTextOption option;
    option.setWrapMode(QTextOption::WordWrap);
    layout.setTextOption(option);
    layout.beginLayout();
    int lines = 0;
    // Each new line is given the full width; the number of lines created is the wrapped line
    // count.
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(width);
        ++lines;
    }
    layout.endLayout();
    return lines;
}

} // namespace

QString textWithinLines(const QString& text, const QFont& font, int width, int maxLines) {
    // Text that already fits is returned unchanged, with no ellipsis.
    if (lineCount(text, font, width) <= maxLines) return text;
    // The longest beginning (cut between user-perceived characters) that fits with the "…",
    // found by halving: a longer beginning never takes fewer lines.
    std::vector<qsizetype> bounds{0};
    QTextBoundaryFinder graphemes(QTextBoundaryFinder::Grapheme, text);
    // bounds holds every grapheme boundary from 0 up to and including the text's size, so the last
    // index means the whole text.
    for (qsizetype at = graphemes.toNextBoundary(); at > 0; at = graphemes.toNextBoundary()) bounds.push_back(at);
    auto cut = [&](size_t i) {
        QString head = text.left(bounds[i]);
        while (!head.isEmpty() && (head.back().isSpace() || head.back() == QChar(0x200B))) head.chop(1);
        return head + QStringLiteral("…");
    };
    size_t lo = 0, hi = bounds.size() - 1; // cut(lo) fits (or is the bare "…"); cut(hi) is the whole text
    while (hi - lo > 1) {
        const size_t mid = (lo + hi) / 2;
        (lineCount(cut(mid), font, width) <= maxLines ? lo : hi) = mid;
    }
    return cut(lo);
}

TextStyle recentsRowTextStyle(std::size_t n) {
    if (n >= 221) return TextStyle::subheadline;
    if (n >= 111) return TextStyle::callout;
    return TextStyle::body;
}

QString recentsRowTime(double timestamp, const QDateTime& now, const QLocale& locale) {
    // Seconds become milliseconds, placed in now's time zone, so the same-day test compares both
    // dates in one zone.
    const QDateTime at = QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(timestamp * 1000.0), now.timeZone());
    const QString time = locale.toString(at.time(), QLocale::ShortFormat);
    if (at.date() == now.date()) return time;
    return locale.toString(at.date(), QLocale::ShortFormat) + QStringLiteral(" ") + time;
}

} // namespace talvora::ui
