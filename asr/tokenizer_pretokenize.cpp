/*
 * Splits text into pre-tokenizer pieces in two passes. First each code point is decoded and tagged
 * with its byte offset and a class. Then matchAt takes the length of the next piece from that
 * array by trying the pattern's alternatives in order, and the first one that matches wins. Pieces
 * are back-to-back slices of the text, so together they cover it byte for byte.
 */
#include "asr/tokenizer_pretokenize.h"

#include "asr/tokenizer_unicode.h"

namespace talvora::asr {

namespace {

enum : uint8_t { kOther = 0, kLetter = 1, kNumber = 2, kSpace = 3, kLineBreak = 4 };

struct Char {
    char32_t cp;
    uint32_t offset; // byte offset in the text
    uint8_t kind;
};

// Line breaks are tested before whitespace because \r and \n are whitespace too; an ill-formed
// sequence is Other whatever it decodes to.
uint8_t kindOf(char32_t cp, bool valid) {
    if (!valid) return kOther;
    if (cp == '\r' || cp == '\n') return kLineBreak;
    if (unicode::isWhiteSpace(cp)) return kSpace;
    if (unicode::isLetter(cp)) return kLetter;
    if (unicode::isNumber(cp)) return kNumber;
    return kOther;
}

bool isSpaceKind(uint8_t k) { return k == kSpace || k == kLineBreak; }

// Lets contractions match case-insensitively: the ASCII capitals, plus 0x17F and 0x212A, which
// case-fold to s and k.
char32_t foldAscii(char32_t cp) {
    if (cp >= 'A' && cp <= 'Z') return cp + 32;
    if (cp == 0x17F) return 's'; // LATIN SMALL LETTER LONG S folds to s
    if (cp == 0x212A) return 'k';
    return cp;
}

// Length of a contraction at i, or 0.
size_t contraction(const std::vector<Char>& c, size_t i) {
    // For example, 'LL folds to ll and gives 3, while a lone apostrophe or 'x gives 0 and falls
    // through to the later alternatives.
    if (c[i].cp != '\'' || i + 1 >= c.size()) return 0;
    const char32_t a = foldAscii(c[i + 1].cp);
    if (a == 's' || a == 't' || a == 'm' || a == 'd') return 2;
    if (i + 2 >= c.size()) return 0;
    const char32_t b = foldAscii(c[i + 2].cp);
    if ((a == 'r' && b == 'e') || (a == 'v' && b == 'e') || (a == 'l' && b == 'l')) return 3;
    return 0;
}

size_t matchAt(const std::vector<Char>& c, size_t i) {
    const size_t n = c.size();
    if (size_t len = contraction(c, i)) return len;

    // [^\r\n\p{L}\p{N}]?\p{L}+
    {
        size_t j = i;
        // The optional first character is anything but a letter, number or line break, a space
        // included, and it is taken only when a letter follows: " hello" gives 6.
        if (c[j].kind != kLetter && c[j].kind != kNumber && c[j].kind != kLineBreak && j + 1 < n &&
            c[j + 1].kind == kLetter)
            ++j;
        if (c[j].kind == kLetter) {
            while (j < n && c[j].kind == kLetter) ++j;
            return j - i;
        }
    }

    // \p{N}
    if (c[i].kind == kNumber) return 1;

    // ' '?[^\s\p{L}\p{N}]+[\r\n]*
    {
        size_t j = i;
        if (c[j].cp == ' ' && j + 1 < n) ++j;
        if (c[j].kind == kOther) {
            while (j < n && c[j].kind == kOther) ++j;
            while (j < n && c[j].kind == kLineBreak) ++j;
            return j - i;
        }
    }

    // Whitespace alternatives.
    size_t runEnd = i;
    while (runEnd < n && isSpaceKind(c[runEnd].kind)) ++runEnd;
    if (runEnd > i) {
        // \s*[\r\n]+ : through the last line break of the run.
        for (size_t k = runEnd; k > i; --k) {
            if (c[k - 1].kind == kLineBreak) return k - i;
        }
        // \s+(?!\S) : the whole run at the end of the text, else all but its last character.
        if (runEnd == n) return runEnd - i;
        // Leaving out the run's last space lets it start the next piece: in "a   b" the run gives
        // 2, and the last space then joins b as " b".
        if (runEnd - i >= 2) return runEnd - i - 1;
        // \s+
        return runEnd - i;
    }
    return 1;
}

} // namespace

std::vector<std::string_view> pretokenize(std::string_view text) {
    std::vector<Char> chars;
    chars.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        char32_t cp;
        unicode::Utf8Status status;
        const size_t len = unicode::decodeOne(text, i, cp, status);
        chars.push_back({cp, static_cast<uint32_t>(i), kindOf(cp, status == unicode::Utf8Status::Valid)});
        i += len;
    }
    std::vector<std::string_view> pieces;
    for (size_t i = 0; i < chars.size();) {
        const size_t len = matchAt(chars, i);
        const size_t begin = chars[i].offset;
        const size_t end = i + len < chars.size() ? chars[i + len].offset : text.size();
        pieces.push_back(text.substr(begin, end - begin));
        i += len;
    }
    return pieces;
}

} // namespace talvora::asr
