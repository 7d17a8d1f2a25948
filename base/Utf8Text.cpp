/*
 * Implements the UTF-8 text helpers by decoding into QString and using Qt for grapheme boundaries,
 * white space, trimming and lower-casing, then encoding each result back to UTF-8.
 */
#include "base/Utf8Text.h"

#include <QList>
#include <QTextBoundaryFinder>

#include <algorithm>

namespace talvora::text {

namespace {

QString fromUtf8(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }

// Where each grapheme cluster ends, in order.
QList<qsizetype> characterEnds(const QString& q) {
    QList<qsizetype> ends;
    if (q.isEmpty()) return ends;
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, q);
    // Each boundary after position 0 closes one cluster. For example, "e" followed by a combining
    // acute gives the single end 2.
    for (qsizetype end = finder.toNextBoundary(); end != -1; end = finder.toNextBoundary()) ends.push_back(end);
    return ends;
}

// A code point takes at most four bytes: decoding that much of either end is enough.
constexpr std::size_t maxCodePointBytes = 4;

} // namespace

std::size_t characterCount(std::string_view s) { return static_cast<std::size_t>(characterCount(fromUtf8(s))); }

int characterCount(const QString& s) { return static_cast<int>(characterEnds(s).size()); }

std::string firstCharacters(std::string_view s, std::size_t n) {
    const QString q = fromUtf8(s);
    const auto ends = characterEnds(q);
    // ends[n - 1] is the UTF-16 length of the first n clusters, which is what left() keeps. An n
    // of 0 keeps nothing, and an n at or past the count returns the input bytes unchanged.
    return n >= static_cast<std::size_t>(ends.size()) ? std::string(s) : q.left(n ? ends[n - 1] : 0).toStdString();
}

bool isWhiteSpace(char32_t c) { return QChar::isSpace(c); }

std::string trimmed(std::string_view s) { return fromUtf8(s).trimmed().toStdString(); }

std::string pastable(std::string_view s) {
    const QString in = fromUtf8(s);
    QString out;
    out.reserve(in.size());
    for (qsizetype i = 0; i < in.size(); ++i) {
        const char16_t c = in[i].unicode();
        if (c == u'\r') {
            if (i + 1 < in.size() && in[i + 1] == u'\n') continue; // the line feed follows
            out += u'\n';
            continue;
        }
        // The test runs on UTF-16 units. Surrogate halves are not in these ranges, so they pass
        // through and rejoin into their code point.
        const bool control = c < 0x20 || (c >= 0x7F && c <= 0x9F);
        if (control && c != u'\t' && c != u'\n') continue;
        out += QChar(c);
    }
    return out.toStdString();
}

std::string lowered(std::string_view s) { return fromUtf8(s).toLower().toStdString(); }

char32_t firstCodePoint(std::string_view s) {
    const auto ucs4 = fromUtf8(s.substr(0, maxCodePointBytes)).toUcs4();
    return ucs4.isEmpty() ? 0 : ucs4.front();
}

char32_t lastCodePoint(std::string_view s) {
    // The last four bytes may begin inside a multi-byte character. Its stray continuation bytes
    // decode to U+FFFD in front of the final code point, which still decodes whole.
    const auto ucs4 = fromUtf8(s.substr(s.size() - std::min(s.size(), maxCodePointBytes))).toUcs4();
    return ucs4.isEmpty() ? 0 : ucs4.back();
}

std::string replaceAll(std::string s, const std::string& from, const std::string& to) {
    if (from.empty()) return s;
    std::size_t pos = 0;
    while ((pos = s.find(from, pos)) != std::string::npos) {
        s.replace(pos, from.size(), to);
        // The search resumes after the inserted text, so a `to` that contains `from` is not
        // replaced again: a→aa on "aa" gives "aaaa".
        pos += to.size();
    }
    return s;
}

} // namespace talvora::text
