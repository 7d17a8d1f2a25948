#include "output/overlay/OverlayLayout.h"

#include <QFontMetricsF>
#include <QTextBoundaryFinder>
#include <QTextLayout>
#include <QTextOption>
#include <algorithm>
#include <cmath>

namespace talvora::overlay {

int textPointSize(int n) {
    if (n <= 220) return 36;
    if (n <= 420) return 32;
    if (n <= 700) return 28;
    return 24;
}

int screenIndexForPoint(const std::vector<QRect>& frames, QPoint point) {
    for (size_t i = 0; i < frames.size(); ++i)
        if (frames[i].contains(point)) return int(i);
    return -1;
}

QPoint centeredOrigin(const QRect& area, QSize size) {
    const double cx = area.x() + area.width() / 2.0;
    const double cy = area.y() + area.height() / 2.0;
    return QPoint(int(std::round(cx - size.width() / 2.0)), int(std::round(cy - size.height() / 2.0)));
}

QSize maxBubbleSize(const QRect& workArea) {
    return QSize(std::max(0, workArea.width() - 2 * screenMargin), std::max(0, workArea.height() - 2 * screenMargin));
}

namespace {

const QString ellipsis = QStringLiteral("…");

QString trimmedEnd(const QString& s) {
    qsizetype n = s.size();
    while (n > 0 && s.at(n - 1).isSpace()) --n;
    return s.left(n);
}

// Each paragraph (the text between line breaks of any kind) wrapped to the width.
QStringList wrapAll(const QString& text, const QFont& font, int width) {
    QString t = text;
    t.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    for (QChar c : {QChar(u'\r'), QChar(QChar::LineSeparator), QChar(QChar::ParagraphSeparator)}) t.replace(c, u'\n');
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    QStringList lines;
    for (const QString& paragraph : t.split(u'\n')) {
        if (paragraph.isEmpty()) {
            lines << QString();
            continue;
        }
        QTextLayout layout(paragraph, font);
        layout.setTextOption(option);
        layout.beginLayout();
        for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
            line.setLineWidth(width);
            lines << trimmedEnd(paragraph.mid(line.textStart(), line.textLength()));
        }
        layout.endLayout();
    }
    return lines;
}

// Positions between user-perceived characters, 0 and the length included.
std::vector<qsizetype> characterBoundaries(const QString& s) {
    std::vector<qsizetype> out{0};
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, s);
    while (finder.toNextBoundary() > 0) out.push_back(finder.position());
    if (out.back() != s.size()) out.push_back(s.size());
    return out;
}

bool fits(const QFontMetricsF& fm, const QString& s, int width) { return fm.horizontalAdvance(s) <= width; }

// "…" and as much of the line's end as fits.
QString withLeadingEllipsis(const QString& line, const QFontMetricsF& fm, int width) {
    for (qsizetype start : characterBoundaries(line)) {
        const QString candidate = ellipsis + line.mid(start);
        if (fits(fm, candidate, width)) return candidate;
    }
    return ellipsis;
}

// As much of the line's beginning as fits, then "…".
QString withTrailingEllipsis(const QString& line, const QFontMetricsF& fm, int width) {
    const std::vector<qsizetype> bounds = characterBoundaries(line);
    for (auto it = bounds.rbegin(); it != bounds.rend(); ++it) {
        const QString candidate = trimmedEnd(line.left(*it)) + ellipsis;
        if (fits(fm, candidate, width)) return candidate;
    }
    return ellipsis;
}

// At most maxShownCharacters characters of the text, from its start or its end; `cut` tells
// whether that is less than the whole text.
QString boundedPart(const QString& text, KeptPart kept, bool& cut) {
    cut = false;
    if (text.size() <= maxShownCharacters) return text;
    // Characters are found in a window of code units wide enough for the bound's characters of
    // several units each (an emoji with its modifier takes four); where the window ends inside the
    // text, its edge may split a character, so the boundary there is not used.
    constexpr qsizetype windowSize = 16 * maxShownCharacters;
    const bool whole = text.size() <= windowSize;
    const QString window = kept == KeptPart::start ? text.left(windowSize) : text.right(windowSize);
    const std::vector<qsizetype> bounds = characterBoundaries(window);
    const size_t characters = bounds.size() - 1 - (whole ? 0 : 1);
    const size_t count = std::min(size_t(maxShownCharacters), characters);
    if (whole && count == characters) return text;
    cut = true;
    if (kept == KeptPart::start) return trimmedEnd(window.left(bounds[count]));
    return window.mid(bounds[bounds.size() - 1 - count]);
}

} // namespace

QString shownPart(const QString& text, KeptPart kept) {
    bool cut = false;
    const QString part = boundedPart(text, kept, cut);
    if (!cut) return part;
    return kept == KeptPart::start ? part + ellipsis : ellipsis + part;
}

QStringList wrappedLines(const QString& text, const QFont& font, int width, int maxLines, KeptPart kept) {
    bool cut = false;
    QStringList lines = wrapAll(boundedPart(text, kept, cut), font, width);
    maxLines = std::max(1, maxLines);
    if (lines.size() <= maxLines && !cut) return lines;
    const QFontMetricsF fm(font);
    if (kept == KeptPart::end) {
        lines = lines.mid(std::max<qsizetype>(0, lines.size() - maxLines));
        lines.first() = withLeadingEllipsis(lines.first(), fm, width);
    } else {
        lines = lines.mid(0, maxLines);
        lines.last() = withTrailingEllipsis(lines.last(), fm, width);
    }
    return lines;
}

} // namespace talvora::overlay
