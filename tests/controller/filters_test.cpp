// The filler test, the background hallucination set and the permanent-error test, as tables.

#include "app/AppState.h"
#include "app/AppStateImpl.h"

#include <gtest/gtest.h>

namespace talvora {
namespace {

TEST(TranscriptFilters, FillerOnly) {
    struct Case {
        const char* text;
        bool filler;
    };
    const Case cases[] = {
        {"", true},           {"  \n\t ", true}, {"。，！？「」…", true}, // ideographic and full-width punctuation only
        {"Um.", true},        {"UM", true},      {"hmm?", true},
        {"嗯嗯\u3002", true}, {"uh-huh", true},  {"uh huh", true},
        {"UH-HUH.", true},    {"嗯。", true},    {"\u55EF\u55EF\u55EF", false}, // three in a row is no filler word
        {"um uh", false},                                                       // joins into "umuh"
        {"um~", false},                                                         // a tilde is a symbol, not punctuation
        {"嗯，那个", false},  {"hello", false},  {"um, so the plan", false},
    };
    for (const auto& c : cases) EXPECT_EQ(AppState::isFillerOnly(c.text), c.filler) << "'" << c.text << "'";
    EXPECT_EQ(AppState::fillerWords().size(), 17u);
}

TEST(TranscriptFilters, BackgroundHallucinationsMatchExactly) {
    const auto& set = AppState::bgHallucinations();
    EXPECT_EQ(set.size(), 10u);
    EXPECT_TRUE(set.count("嗯。"));
    EXPECT_FALSE(set.count("嗯 。"));
    EXPECT_FALSE(set.count("嗯！"));
}

TEST(TranscriptFilters, PermanentErrors) {
    struct Case {
        const char* description;
        bool permanent;
    };
    const Case cases[] = {
        {"Unknown model: 9B-1bit", true},
        {"INVALID repo ID: x", true},
        {"Model Not Found", true},
        {"weights are unsupported here", true},
        {"the file was notfoundable", false},
        {"an invalidated cache", true}, // inside a longer word counts
        {"The request timed out.", false},
        {"connection reset by peer", false},
        {"", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(AppState::isPermanentError(std::string(c.description)), c.permanent) << c.description;
}

TEST(TranscriptFilters, LongPreviewsShowTheirEnd) {
    const std::string exact(200, 'a');
    EXPECT_EQ(shownPreviewText(exact, 200), exact);
    const std::string longer = "b" + std::string(199, 'a') + "z";
    EXPECT_EQ(shownPreviewText(longer, 200), "…" + std::string(199, 'a') + "z");
    std::string wide;
    for (int i = 0; i < 201; ++i) wide += "嗯";
    EXPECT_EQ(shownPreviewText(wide, 200), "…" + wide.substr(3)); // counted in characters, not bytes
    EXPECT_EQ(cachedSizeLabel(1610612736), "1.50 GiB");
    EXPECT_EQ(cachedSizeLabel(500LL * 1048576), "500.0 MiB");
}

} // namespace
} // namespace talvora
