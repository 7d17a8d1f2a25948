/*
 * Checks the pure rules that order the model rows and turn a row's facts into its status text,
 * tint, menu entries and badges, with no widgets involved. The helpers build a catalogue in a
 * given key order, an active download at a given fraction, and an availability record with two
 * different size labels. Each test runs a table of cases through splitModels, or through the
 * status, tint and menu functions, and streams the case's name on a mismatch.
 */
#include "ui/settings/ModelRowRules.h"

#include <gtest/gtest.h>

using namespace talvora;
using namespace talvora::settings;

namespace {

// Keeps the order of the keys given. Each repo id is "owner/" plus the key, so "b" gets "owner/b";
// the split tests compare keys only.
ModelOptionList catalogue(std::initializer_list<const char*> keys) {
    ModelOptionList list;
    for (const char* k : keys) list.push_back(ASRModelOption{k, std::string("owner/") + k});
    return list;
}

// Reduces a list to its keys, so EXPECT_EQ compares string vectors and prints them readably on
// failure.
std::vector<std::string> keysOf(const ModelOptionList& list) {
    std::vector<std::string> keys;
    for (const auto& o : list) keys.push_back(o.key);
    return keys;
}

// Progress is a fraction from 0 to 1: 0.456 is expected to read as 45%.
DownloadTask downloading(double progress) {
    DownloadTask t;
    t.phase = "downloading";
    t.progress = progress;
    t.active = true;
    return t;
}

// The two size labels differ, so the expected text shows which one the rules picked: "1.2 GB" when
// cached, "~1 GB" when not downloaded.
ModelAvailability availability(bool cached) {
    ModelAvailability a;
    a.localCached = cached;
    a.cachedSizeLabel = "1.2 GB";
    a.estimatedSizeLabel = "~1 GB";
    return a;
}

} // namespace

// With current "c" and pending "d", the active group is ["c"] and the others are ["d", "a", "b"]:
// the pending key moves to the front and the rest keep catalogue order. A pending key equal to the
// current one is not repeated among the others. A current key missing from the catalogue leaves
// the active group empty, and the pending "b" still leads.
TEST(ModelRowRules, TheCurrentModelLeadsThePendingOneHeadsTheGroupAndTheRestKeepCatalogueOrder) {
    const auto list = catalogue({"a", "b", "c", "d"});
    struct Case {
        std::string current;
        OptionalText pending;
        std::vector<std::string> active, others;
    } cases[] = {
        {"c", std::nullopt, {"c"}, {"a", "b", "d"}},
        {"c", OptionalText("d"), {"c"}, {"d", "a", "b"}},
        {"c", OptionalText("c"), {"c"}, {"a", "b", "d"}}, // current and pending at once
        {"gone", OptionalText("b"), {}, {"b", "a", "c", "d"}},
    };
    for (const auto& c : cases) {
        const ModelSplit split = splitModels(list, c.current, c.pending);
        EXPECT_EQ(keysOf(split.active), c.active) << c.current;
        EXPECT_EQ(keysOf(split.others), c.others) << c.current;
    }
    // An empty catalogue gives no others, even though the current key names "a".
    EXPECT_TRUE(splitModels({}, "a", std::nullopt).others.empty());
}

// Each case copies a base and changes one field, so a case differs from its base only in the field
// under test.
TEST(ModelRowRules, StatusTextTintAndMenuFollowTheRowsState) {
    using A = ModelAction;
    // Default facts carry no availability, which reads as "Checking".
    ModelRowFacts unknown;
    ModelRowFacts notCached;
    notCached.availability = availability(false);
    notCached.localCache = false;
    // The local-cache flag with no availability record gives "Cached" without a size.
    ModelRowFacts flagOnly;
    flagOnly.localCache = true;
    ModelRowFacts cachedOther = flagOnly;
    cachedOther.availability = availability(true);
    ModelRowFacts cachedCurrent = cachedOther;
    cachedCurrent.isCurrent = true;
    ModelRowFacts missingCurrent = notCached;
    missingCurrent.isCurrent = true;
    ModelRowFacts loadingNow = notCached;
    // 0.456 must read 45%, and 0.999 below must read 99% rather than 100%: the percentage is cut
    // toward zero, not rounded.
    loadingNow.download = downloading(0.456);
    ModelRowFacts nearlyDone = notCached;
    nearlyDone.download = downloading(0.999);
    ModelRowFacts paused = notCached;
    // A paused fraction of 0.3 reads "Paused 30%". Its menu offers Download to go on, and Cancel
    // Download.
    paused.pausedAt = 0.3;
    ModelRowFacts currentWhileOtherPending = cachedCurrent;
    // While another model is pending, the current row offers only "use", so the current model can
    // be chosen again.
    currentWhileOtherPending.anyPending = true;
    // Files in place that the engine could not load; a failure of files since gone counts for nothing.
    ModelRowFacts failedCurrent = cachedCurrent;
    failedCurrent.loadFailure = "invalid safetensors file model.safetensors: data offsets outside the file";
    ModelRowFacts failedOther = cachedOther;
    failedOther.loadFailure = failedCurrent.loadFailure;
    // Same failure text, but no files: the expected text, tint and menu are those of a plain
    // not-downloaded row, with no Delete Cache.
    ModelRowFacts failedThenDeleted = notCached;
    failedThenDeleted.loadFailure = failedCurrent.loadFailure;

    struct Case {
        const char* name;
        ModelRowFacts facts;
        const char* text;
        StatusTint tint;
        std::vector<ModelAction> menu;
    } cases[] = {
        {"unknown", unknown, "Checking", StatusTint::secondary, {A::use, A::download}},
        {"not cached", notCached, "Not Downloaded ~1 GB", StatusTint::secondary, {A::use, A::download}},
        {"flag only", flagOnly, "Cached", StatusTint::green, {A::use, A::deleteCache}},
        {"cached", cachedOther, "Cached 1.2 GB", StatusTint::green, {A::use, A::deleteCache}},
        {"cached current", cachedCurrent, "Cached 1.2 GB", StatusTint::green, {A::alreadyActive}},
        {"missing current",
         missingCurrent,
         "Not Downloaded ~1 GB",
         StatusTint::secondary,
         {A::alreadyActive, A::download}},
        {"downloading", loadingNow, "Downloading 45%", StatusTint::blue, {A::use, A::pauseDownload, A::cancelDownload}},
        {"cut toward zero",
         nearlyDone,
         "Downloading 99%",
         StatusTint::blue,
         {A::use, A::pauseDownload, A::cancelDownload}},
        {"paused", paused, "Paused 30%", StatusTint::secondary, {A::use, A::download, A::cancelDownload}},
        {"other pending", currentWhileOtherPending, "Cached 1.2 GB", StatusTint::green, {A::use}},
        {"failed to load, current",
         failedCurrent,
         "Could not be loaded",
         StatusTint::red,
         {A::alreadyActive, A::download}},
        {"failed to load",
         failedOther,
         "Could not be loaded",
         StatusTint::red,
         {A::use, A::download, A::deleteCache}},
        {"failed, files gone", failedThenDeleted, "Not Downloaded ~1 GB", StatusTint::secondary, {A::use, A::download}},
    };
    // Every case is checked for all three outputs at once.
    for (const auto& c : cases) {
        EXPECT_EQ(modelStatusText(c.facts), c.text) << c.name;
        EXPECT_EQ(modelStatusTint(c.facts), c.tint) << c.name;
        EXPECT_EQ(modelMenuEntries(c.facts), c.menu) << c.name;
    }
}

// No badge when neither flag is set. "Active" comes before "Pending" when both are set.
TEST(ModelRowRules, BadgesNameTheCurrentAndThePendingModel) {
    ModelRowFacts f;
    EXPECT_TRUE(modelUsageBadges(f).isEmpty());
    f.isPending = true;
    EXPECT_EQ(modelUsageBadges(f), QStringList{"Pending"});
    f.isCurrent = true;
    // The extra parentheses keep the comma in the braced list from splitting the macro's
    // arguments.
    EXPECT_EQ(modelUsageBadges(f), (QStringList{"Active", "Pending"}));
}
