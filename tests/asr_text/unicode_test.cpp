#include <gtest/gtest.h>

#include "asr/tokenizer_pretokenize.h"
#include "asr/tokenizer_unicode.h"

using namespace talvora::asr;

TEST(Unicode, NfcComposesReordersAndRespectsExclusions) {
    struct Case {
        const char* in;
        const char* nfc;
    };
    const Case cases[] = {
        {"cafe\u0301", "caf\u00e9"},       {"\u212b", "\u00c5"},       // singleton: Angstrom sign becomes A-ring
        {"e\u0301\u0323", "\u1eb9\u0301"},                             // marks reordered by class, then composed
        {"a\u0323\u0302", "\u1ead"},       {"\u0958", "\u0915\u093c"}, // composition exclusion stays decomposed
        {"\u1100\u1161\u11a8", "\uac01"},                              // Hangul jamo compose
        {"\uac00\u11a8", "\uac01"},        {"x\u0301\u0301", "x\u0301\u0301"},
        {"\u0344", "\u0308\u0301"},        {"plain ascii", "plain ascii"},
    };
    for (const auto& c : cases) EXPECT_EQ(unicode::toNfc(std::string(c.in)), c.nfc) << c.in;
    // Ill-formed bytes are left alone rather than replaced.
    const std::string broken = "e\xCC\x81\xFF";
    EXPECT_EQ(unicode::toNfc(broken), broken);
}

TEST(Unicode, PretokenizerKeepsIllFormedBytes) {
    const std::string text = "ab\xFF\xFE cd\xE9\xBE";
    std::string joined;
    for (auto piece : pretokenize(text)) joined += piece;
    EXPECT_EQ(joined, text);
    EXPECT_EQ(pretokenize("a  b"), (std::vector<std::string_view>{"a", " ", " b"}));
}
