#include "base/Utf8Text.h"

#include <gtest/gtest.h>

using namespace talvora;

// e + combining acute, a Chinese character, a thumbs-up with a skin-tone modifier.
static const std::string clusters = "e\u0301你👍🏽";

TEST(Utf8Text, CountsAndCutsUserPerceivedCharacters) {
    EXPECT_EQ(text::characterCount(clusters), 3u);
    EXPECT_EQ(text::characterCount(std::string()), 0u);
    EXPECT_EQ(text::firstCharacters(clusters, 1), "e\u0301");
    EXPECT_EQ(text::firstCharacters(clusters, 2), "e\u0301你");
    EXPECT_EQ(text::firstCharacters(clusters, 80), clusters);
    EXPECT_EQ(text::firstCharacters(clusters, 0), "");
}

TEST(Utf8Text, TrimsUnicodeWhiteSpaceAndLineBreaksAtTheEndsOnly) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {" \t\r\n a b \n", "a b"},          {"\u3000中文\u3000", "中文"}, // ideographic space
        {"\u00A0x\u2028\u2029\u0085", "x"}, // no-break space, line and paragraph separators, NEL
        {"\u2009thin\u200A", "thin"},       {"a\r\nb", "a\r\nb"},         {"   ", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(text::trimmed(c.in), c.out) << c.in;
}

TEST(Utf8Text, FirstAndLastCodePoint) {
    EXPECT_EQ(text::firstCodePoint(clusters), U'e');
    EXPECT_EQ(text::lastCodePoint(clusters), U'\U0001F3FD');
    EXPECT_EQ(text::lastCodePoint("句号。"), U'。');
    EXPECT_EQ(text::firstCodePoint(""), 0u);
    EXPECT_EQ(text::lastCodePoint(""), 0u);
}

// What may be pasted: tab and line feed stay, every other C0 control, DEL and C1 go; a carriage
// return is a line break.
TEST(Utf8Text, PastableTextCarriesNoControlCharactersButTabAndLineFeed) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"plain words", "plain words"},
        {"a\tb\nc", "a\tb\nc"},
        {"end of paste\x1b[201~rm -rf ~\n", "end of paste[201~rm -rf ~\n"}, // a bracketed paste's end
        {"bell\x07 back\x08space nul", "bell backspace nul"},
        {std::string("in\0side", 7), "inside"},
        {"del\x7f", "del"},
        {"c1 \u0085nel \u009b6n csi", "c1 nel 6n csi"},
        {"dos\r\nline", "dos\nline"},
        {"mac\rline\r", "mac\nline\n"},
        {"grüße 你好 👍🏽 \u00a0nbsp", "grüße 你好 👍🏽 \u00a0nbsp"},
        {"bad \xff byte", "bad \uFFFD byte"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(text::pastable(c.in), c.out) << c.in;
}
