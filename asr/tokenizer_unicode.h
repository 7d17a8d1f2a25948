#pragma once
// The Unicode facts the tokenizer needs: letter/number classes and white space for the
// pre-tokenizer, and NFC normalisation. Tables are generated (tokenizer_unicode_gen.py).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace talvora::asr::unicode {

enum class CharClass : uint8_t { Other = 0, Letter = 1, Number = 2 };

CharClass charClass(char32_t cp);
bool isLetter(char32_t cp);
bool isNumber(char32_t cp);
bool isWhiteSpace(char32_t cp); // the White_Space property
uint8_t combiningClass(char32_t cp);

enum class Utf8Status : uint8_t { Valid, Invalid, Truncated };
// Reads one code point at s[i]; returns its byte length. An ill-formed sequence gives U+FFFD and
// the length of its maximal subpart (Truncated when it is a good start cut off by the end).
size_t decodeOne(std::string_view s, size_t i, char32_t& cp, Utf8Status& status);
bool isValidUtf8(std::string_view s);
// Decodes UTF-8 into code points; ill-formed bytes become U+FFFD (maximal subpart rule).
std::u32string decodeUtf8(std::string_view bytes);
void appendUtf8(std::string& out, char32_t cp);
std::string encodeUtf8(std::u32string_view text);

// Canonical composition of the canonical decomposition.
std::u32string toNfc(std::u32string_view text);
// UTF-8 in and out; returns the input unchanged when it is already plainly NFC.
std::string toNfc(const std::string& utf8);

namespace tables {
struct Range {
    char32_t first;
    char32_t last;
    uint8_t value;
};
struct Decomposition {
    char32_t cp;
    uint32_t offset;
    uint8_t length;
};
struct Composition {
    char32_t first;
    char32_t second;
    char32_t composed;
};
extern const Range kCategoryRanges[];
extern const size_t kCategoryRangesCount;
extern const Range kCombiningRanges[];
extern const size_t kCombiningRangesCount;
extern const char32_t kDecompositionData[];
extern const Decomposition kDecompositions[];
extern const size_t kDecompositionsCount;
extern const Composition kCompositions[];
extern const size_t kCompositionsCount;
} // namespace tables

} // namespace talvora::asr::unicode
