/*
 * Joins two texts with one space, leaving it out when the character on either side of the seam is
 * whitespace or falls in the listed CJK ranges.
 */
#include "speech/TextSeam.h"

#include "base/Utf8Text.h"

namespace talvora {

bool isCjkCodepoint(char32_t c) {
    return (c >= 0x2E80 && c <= 0x9FFF) || // radicals, CJK punctuation, kana, ideographs
           (c >= 0xAC00 && c <= 0xD7AF) || // Hangul syllables
           (c >= 0xF900 && c <= 0xFAFF) || // compatibility ideographs
           (c >= 0xFF00 && c <= 0xFFEF) || // full-width forms
           (c >= 0x20000 && c <= 0x3FFFF); // supplementary ideographs
}

std::string joinAtSeam(const std::string& left, const std::string& right) {
    if (left.empty()) return right;
    if (right.empty()) return left;
    char32_t a = text::lastCodePoint(left), b = text::firstCodePoint(right);
    // For example, "你好" and "世界" join directly, while "hello." and "world" still get a space
    // between them.
    if (text::isWhiteSpace(a) || text::isWhiteSpace(b) || isCjkCodepoint(a) || isCjkCodepoint(b)) return left + right;
    return left + " " + right;
}

} // namespace talvora
