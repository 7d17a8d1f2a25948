/*
 * Answers the tokenizer's Unicode questions from generated tables sorted for binary search:
 * character classes, white space, combining classes, UTF-8 decoding and encoding, and NFC
 * normalisation. Range lookups share rangeValue. toNfc decodes into code points and expands each
 * with decomposeInto. It then puts each run of non-starters in combining-class order and
 * recombines pairs through composePair. The UTF-8 overload of toNfc skips all of that for text
 * whose bytes are all below 0xCC, or that isValidUtf8 rejects.
 */
#include "asr/tokenizer_unicode.h"

#include <algorithm>
#include <vector>

namespace talvora::asr::unicode {

namespace {

// Needs the table sorted by first, with no overlapping ranges. upper_bound finds the first range
// that starts after cp, and the one before it is the last that starts at or before cp. A cp
// outside that range, or before the first range, gives 0.
uint8_t rangeValue(const tables::Range* table, size_t count, char32_t cp) {
    const tables::Range* end = table + count;
    const tables::Range* it =
        std::upper_bound(table, end, cp, [](char32_t v, const tables::Range& r) { return v < r.first; });
    if (it == table) return 0;
    --it;
    return cp <= it->last ? it->value : 0;
}

constexpr char32_t kHangulBase = 0xAC00, kLBase = 0x1100, kVBase = 0x1161, kTBase = 0x11A7;
constexpr int kLCount = 19, kVCount = 21, kTCount = 28, kNCount = kVCount * kTCount, kSCount = kLCount * kNCount;

// Appends cp's full canonical decomposition to out, with Hangul syllables done by arithmetic.
// Example: U+AC01 gives s = 1, so L = U+1100 and V = U+1161, and since 1 % 28 is nonzero, T =
// U+11A8. Other code points are binary-searched in a table whose entries point into one shared
// code-point array.
void decomposeInto(char32_t cp, std::u32string& out) {
    if (cp >= kHangulBase && cp < kHangulBase + kSCount) {
        const int s = static_cast<int>(cp - kHangulBase);
        out.push_back(kLBase + s / kNCount);
        out.push_back(kVBase + (s % kNCount) / kTCount);
        if (s % kTCount != 0) out.push_back(kTBase + s % kTCount);
        return;
    }
    const auto* begin = tables::kDecompositions;
    const auto* end = begin + tables::kDecompositionsCount;
    const auto* it =
        std::lower_bound(begin, end, cp, [](const tables::Decomposition& d, char32_t v) { return d.cp < v; });
    if (it != end && it->cp == cp) {
        out.append(tables::kDecompositionData + it->offset, it->length);
    } else {
        out.push_back(cp);
    }
}

// Returns the composite of a then b, or 0 when there is none; the table must be sorted by (first,
// second). Example: U+1100 then U+1161 gives U+AC00. U+AC00 has an offset that is a multiple of
// 28, so it takes U+11A8 and gives U+AC01.
char32_t composePair(char32_t a, char32_t b) {
    if (a >= kLBase && a < kLBase + kLCount && b >= kVBase && b < kVBase + kVCount)
        return kHangulBase + ((a - kLBase) * kVCount + (b - kVBase)) * kTCount;
    if (a >= kHangulBase && a < kHangulBase + kSCount && (a - kHangulBase) % kTCount == 0 && b > kTBase &&
        b < kTBase + kTCount)
        return a + (b - kTBase);
    const auto* begin = tables::kCompositions;
    const auto* end = begin + tables::kCompositionsCount;
    const auto* it = std::lower_bound(begin, end, std::pair{a, b},
                                      [](const tables::Composition& c, std::pair<char32_t, char32_t> v) {
                                          return c.first != v.first ? c.first < v.first : c.second < v.second;
                                      });
    if (it != end && it->first == a && it->second == b) return it->composed;
    return 0;
}

} // namespace

CharClass charClass(char32_t cp) {
    return static_cast<CharClass>(rangeValue(tables::kCategoryRanges, tables::kCategoryRangesCount, cp));
}
bool isLetter(char32_t cp) {
    // (cp | 0x20) folds ASCII capitals onto lower case, so 'A' (0x41) tests as 'a' (0x61), while
    // '@' and '[' land outside a..z.
    if (cp < 0x80) return (cp | 0x20) >= 'a' && (cp | 0x20) <= 'z';
    return charClass(cp) == CharClass::Letter;
}
bool isNumber(char32_t cp) {
    if (cp < 0x80) return cp >= '0' && cp <= '9';
    return charClass(cp) == CharClass::Number;
}

bool isWhiteSpace(char32_t cp) {
    if (cp <= 0x20) return cp == 0x20 || (cp >= 0x09 && cp <= 0x0D);
    if (cp < 0x85) return false;
    switch (cp) {
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000: return true;
    default: return cp >= 0x2000 && cp <= 0x200A;
    }
}

uint8_t combiningClass(char32_t cp) {
    // Code points below U+0300 return 0 without a search.
    if (cp < 0x300) return 0;
    return rangeValue(tables::kCombiningRanges, tables::kCombiningRangesCount, cp);
}

// Expects i < s.size(). lo and hi narrow only the first continuation byte, then reset to
// 0x80..0xBF. This rejects overlong forms after 0xE0 and 0xF0, surrogates after 0xED, and values
// past U+10FFFF after 0xF4. Example: E0 80 fails because 0x80 < 0xA0 and returns 1, so the 0x80 is
// read next as its own invalid byte.
size_t decodeOne(std::string_view s, size_t i, char32_t& cp, Utf8Status& status) {
    const auto b = static_cast<unsigned char>(s[i]);
    status = Utf8Status::Valid;
    if (b < 0x80) {
        cp = b;
        return 1;
    }
    int need;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
        need = 1;
        cp = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
        need = 2;
        cp = b & 0x0F;
        if (b == 0xE0) lo = 0xA0;
        if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
        need = 3;
        cp = b & 0x07;
        if (b == 0xF0) lo = 0x90;
        if (b == 0xF4) hi = 0x8F;
    } else {
        cp = 0xFFFD;
        status = Utf8Status::Invalid;
        return 1;
    }
    // On failure only the bytes read before the bad one count (j - i), so E2 82 cut off by the end
    // returns 2 as Truncated.
    size_t j = i + 1;
    for (int k = 0; k < need; ++k, ++j) {
        if (j >= s.size()) {
            cp = 0xFFFD;
            status = Utf8Status::Truncated;
            return j - i;
        }
        const auto c = static_cast<unsigned char>(s[j]);
        if (c < lo || c > hi) {
            cp = 0xFFFD;
            status = Utf8Status::Invalid;
            return j - i;
        }
        lo = 0x80;
        hi = 0xBF;
        cp = (cp << 6) | (c & 0x3F);
    }
    return j - i;
}

bool isValidUtf8(std::string_view s) {
    char32_t cp;
    Utf8Status status;
    for (size_t i = 0; i < s.size();) {
        i += decodeOne(s, i, cp, status);
        if (status != Utf8Status::Valid) return false;
    }
    return true;
}

std::u32string decodeUtf8(std::string_view s) {
    std::u32string out;
    out.reserve(s.size());
    char32_t cp;
    Utf8Status status;
    for (size_t i = 0; i < s.size();) {
        i += decodeOne(s, i, cp, status);
        out.push_back(cp);
    }
    return out;
}

// Example: U+00E9 takes the two-byte branch, giving 0xC0 | 3 = 0xC3 and 0x80 | 0x29 = 0xA9.
void appendUtf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

std::string encodeUtf8(std::u32string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char32_t cp : text) appendUtf8(out, cp);
    return out;
}

std::u32string toNfc(std::u32string_view text) {
    std::u32string d;
    d.reserve(text.size() + 8);
    for (char32_t cp : text) decomposeInto(cp, d);

    // Canonical order: stable sort of every run of non-starters by combining class.
    for (size_t i = 0; i < d.size();) {
        if (combiningClass(d[i]) == 0) {
            ++i;
            continue;
        }
        size_t j = i;
        while (j < d.size() && combiningClass(d[j]) != 0) ++j;
        std::stable_sort(d.begin() + static_cast<std::ptrdiff_t>(i), d.begin() + static_cast<std::ptrdiff_t>(j),
                         [](char32_t a, char32_t b) { return combiningClass(a) < combiningClass(b); });
        i = j;
    }

    std::u32string out;
    out.reserve(d.size());
    // starter is the index in out of the last class-0 character kept, or -1 before there is one,
    // so leading non-starters never compose. lastClass is the class of the last character pushed;
    // a character that composes is not pushed and leaves it unchanged.
    ptrdiff_t starter = -1;
    int lastClass = 0;
    for (char32_t cp : d) {
        const int cls = combiningClass(cp);
        if (starter >= 0) {
            const bool adjacent = static_cast<size_t>(starter) + 1 == out.size();
            // A character right after its starter may always compose, even a class-0 one as in
            // Hangul L+V. Further on, it is blocked when the last pushed character was a starter
            // or has a class not lower than its own.
            const bool blocked = !adjacent && (lastClass == 0 || lastClass >= cls);
            if (!blocked) {
                if (char32_t composed = composePair(out[static_cast<size_t>(starter)], cp)) {
                    out[static_cast<size_t>(starter)] = composed;
                    continue;
                }
            }
        }
        // A class-0 character that did not compose becomes the new starter.
        if (cls == 0) starter = static_cast<ptrdiff_t>(out.size());
        lastClass = cls;
        out.push_back(cp);
    }
    return out;
}

std::string toNfc(const std::string& utf8) {
    // Everything below U+0300 is stable under NFC; its UTF-8 bytes are all below 0xCC.
    // Ill-formed text is left as it is rather than having bytes replaced.
    if (std::all_of(utf8.begin(), utf8.end(), [](char c) { return static_cast<unsigned char>(c) < 0xCC; }) ||
        !isValidUtf8(utf8))
        return utf8;
    return encodeUtf8(toNfc(decodeUtf8(utf8)));
}

} // namespace talvora::asr::unicode
