/*
 * Checks how a TranscriptItem chooses what to show. text is the fallback, rawText the original and
 * rewrittenText the rewrite; the last two are trimmed and count as absent when blank. A rewrite
 * variant exists only when both trimmed forms are present and differ. Source raw values must match
 * case exactly.
 */
#include "core/TranscriptItem.h"

#include <gtest/gtest.h>

using namespace talvora;
using std::nullopt;
using Opt = std::optional<std::string>;

TEST(TranscriptItem, RewriteVariantAndDisplayText) {
    struct Case {
        const char* what;
        Opt raw, rewritten;
        bool variant;
        std::string shownRewritten, shownOriginal;
    } cases[] = {
        {"trailing blank and line break only", "Hello world", "Hello world \n", false, "Hello world", "Hello world"},
        {"capitalisation differs", "hello world", "Hello world", true, "Hello world", "hello world"},
        {"punctuation differs", "hello world", "hello world.", true, "hello world.", "hello world"},
        {"background row", "TEXT", nullopt, false, "TEXT", "TEXT"},
        {"rewritten only white space", "raw", " \t\n\u3000", false, "TEXT", "raw"},
        {"empty raw text", "", "rewritten", false, "rewritten", "TEXT"},
        {"both absent", nullopt, nullopt, false, "TEXT", "TEXT"},
        {"surrounding white space trimmed", "  a  ", "\n b \n", true, "b", "a"},
    };
    for (const auto& c : cases) {
        TranscriptItem item;
        // text holds the marker TEXT, so a shown "TEXT" means the fallback was used.
        item.text = "TEXT";
        item.rawText = c.raw;
        item.rewrittenText = c.rewritten;
        EXPECT_EQ(item.hasRewriteVariant(), c.variant) << c.what;
        // A whitespace-only rewrite, including U+3000, falls back to text rather than to rawText
        // in rewritten mode.
        EXPECT_EQ(item.displayText(HistoryDisplayMode::rewritten), c.shownRewritten) << c.what;
        EXPECT_EQ(item.displayText(HistoryDisplayMode::original), c.shownOriginal) << c.what;
    }
}

// The fallback text is returned as stored, without the trimming applied to rawText and
// rewrittenText.
TEST(TranscriptItem, FallbackTextIsShownUntrimmed) {
    TranscriptItem item;
    item.text = "  spaced \n";
    EXPECT_EQ(item.displayText(HistoryDisplayMode::rewritten), "  spaced \n");
}

TEST(TranscriptItem, SourceRawValues) {
    EXPECT_EQ(TranscriptItem::sourceFromRaw("push"), TranscriptItem::Source::push);
    EXPECT_EQ(TranscriptItem::sourceFromRaw("background"), TranscriptItem::Source::background);
    EXPECT_FALSE(TranscriptItem::sourceFromRaw("Push"));
    EXPECT_FALSE(TranscriptItem::sourceFromRaw(""));
    EXPECT_STREQ(TranscriptItem::rawValue(TranscriptItem::Source::background), "background");
}
