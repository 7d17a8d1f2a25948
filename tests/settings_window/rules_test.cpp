/*
 * Checks the settings window's rules as plain functions, with no window or controller. Most tests
 * run a table of cases through one function and compare exact results, streaming the input so a
 * failure names its case. The infinite and not-a-number constants probe how each rule handles
 * stored values that are not finite.
 */
#include "ui/settings/SettingsRules.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace talvora;
using namespace talvora::settings;

namespace {
constexpr double inf = std::numeric_limits<double>::infinity();
const double notANumber = std::nan("");
} // namespace

TEST(SettingsRules, TimeoutPickersSelectOnlyAnExactlyStoredValue) {
    struct Case {
        const std::vector<TimeoutChoice>& choices;
        double stored;
        int index;
    };
    // Matching is exact: 5.0000001 misses the AC choice list, and NaN matches nothing. Infinity is
    // AC index 0 ("Always On") but no battery choice, while 0 is battery index 0 ("Off") but no AC
    // choice.
    const Case cases[] = {
        {acTimeoutChoices(), inf, 0},        {acTimeoutChoices(), 60, 4},          {acTimeoutChoices(), 0, -1},
        {acTimeoutChoices(), 5.0000001, -1}, {acTimeoutChoices(), notANumber, -1}, {batteryTimeoutChoices(), 0, 0},
        {batteryTimeoutChoices(), inf, -1},  {batteryTimeoutChoices(), 10, 3},     {batteryTimeoutChoices(), 2, -1},
    };
    for (const auto& c : cases) EXPECT_EQ(timeoutChoiceIndex(c.choices, c.stored), c.index) << c.stored;
    EXPECT_EQ(acTimeoutChoices()[0].label, "Always On");
    EXPECT_EQ(batteryTimeoutChoices()[0].label, "Off");
    EXPECT_EQ(batteryTimeoutChoices()[4].label, "1 hour");
}

TEST(SettingsRules, TheLastHoldKeyCannotBeSwitchedOff) {
    const HoldKeySet one{HoldKey::rightOption};
    // Switching off the only key gives back the same set; once a second key is on, either can go.
    EXPECT_EQ(toggledHoldKeys(one, HoldKey::rightOption, false), one);
    const HoldKeySet two = toggledHoldKeys(one, HoldKey::leftControl, true);
    EXPECT_EQ(two, (HoldKeySet{HoldKey::rightOption, HoldKey::leftControl}));
    EXPECT_EQ(toggledHoldKeys(two, HoldKey::rightOption, false), HoldKeySet{HoldKey::leftControl});
}

TEST(SettingsRules, LabelsAndNames) {
    // The label keeps one decimal even for whole seconds.
    EXPECT_EQ(prerollLabel(1.0), "Pre-roll: 1.0s");
    EXPECT_EQ(prerollLabel(4.0), "Pre-roll: 4.0s");
    EXPECT_EQ(languageName(ASRLanguage::auto_), "Auto (中/En)");
    EXPECT_EQ(languageName(ASRLanguage::en), "English");
    // The stepper covers what the controller stores, so a stored 4 s or 0 s shows as itself.
    EXPECT_EQ(prerollMinimum, 0.0);
    EXPECT_EQ(prerollMaximum, 5.0);
}

TEST(SettingsRules, HotwordSplitsFollowOneRuleEverywhere) {
    struct Case {
        QString text;
        std::vector<std::string> words;
    };
    // Commas, semicolons, the full-width comma and newlines all split. Empty pieces and
    // surrounding spaces or tabs drop, and empty text gives no words.
    const Case cases[] = {
        {"a,,b , ,c", {"a", "b", "c"}}, {"a;b", {"a", "b"}},       {QString::fromUtf8("a，b"), {"a", "b"}},
        {"a\nb", {"a", "b"}},           {"\tx\t, y ", {"x", "y"}}, {"", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(splitHotwords(c.text), c.words) << c.text.toStdString();
    // Three entries count as 2 here, so "a" and "A" count once. Text of separators and spaces
    // alone counts 0.
    EXPECT_EQ(hotwordCount("a, A; b"), 2);
    EXPECT_EQ(hotwordCount(" ,; \n"), 0);
    EXPECT_EQ(joinHotwords({"x", "y"}), "x, y");
}

TEST(SettingsRules, SceneNamesNeedMoreThanWhiteSpace) {
    EXPECT_FALSE(isSaveableName(""));
    EXPECT_FALSE(isSaveableName(" \t "));
    EXPECT_FALSE(isSaveableName("\n\r\n"));
    EXPECT_TRUE(isSaveableName("  Notes  "));
}

TEST(SettingsRules, StoredIdleTimeoutsInTheEditorAndTheDetailPane) {
    struct Case {
        std::optional<double> stored;
        bool enabled;
        int minutes;
        std::optional<long long> whole;
    };
    // The editor minutes truncate (7.9 gives 7) but go no lower than 1 (0.5 gives 1, while the
    // whole form gives 0). They go no higher than 120 (500 gives 120, while the whole form keeps
    // 500). Unset, infinite and NaN values leave the toggle off at 10 minutes, and 1e30 has no
    // whole form.
    const Case cases[] = {
        {std::nullopt, false, 10, std::nullopt},
        {7.0, true, 7, 7},
        {7.9, true, 7, 7},
        {0.5, true, 1, 0},
        {500.0, true, 120, 500},
        {inf, false, 10, std::nullopt},
        {notANumber, false, 10, std::nullopt},
        {1e30, true, 120, std::nullopt},
    };
    for (const auto& c : cases) {
        const EditorTimeout t = editorTimeoutFor(c.stored);
        EXPECT_EQ(t.enabled, c.enabled) << c.stored.value_or(-1);
        EXPECT_EQ(t.minutes, c.minutes) << c.stored.value_or(-1);
        EXPECT_EQ(wholeMinutes(c.stored), c.whole) << c.stored.value_or(-1);
    }
}

TEST(SettingsRules, SceneListPreviewAndDetail) {
    ASRScene mine;
    mine.id = "MINE";
    mine.name = "Notes";
    mine.description = "not shown";
    mine.rewritePrompt = "Be brief.";
    mine.hotwords = {"x", "y"};
    mine.idleTimeoutMinutes = 7;
    mine.leaveCommand = "echo bye";
    // Four built-in scenes come first, starting with "clean", and custom scenes follow.
    const SceneList all = sceneList({mine});
    ASSERT_EQ(all.size(), 5u);
    EXPECT_EQ(all[0].id, "clean");
    EXPECT_EQ(all[4].id, "MINE");

    EXPECT_EQ(previewScene(all, std::nullopt, "MINE")->id, "MINE");        // the active scene
    EXPECT_EQ(previewScene(all, std::string("code"), "MINE")->id, "code"); // the chosen one wins
    EXPECT_FALSE(previewScene(all, std::string("gone"), "clean"));         // a deleted choice shows nothing

    // The description is left out, and rows keep this order.
    const std::vector<DetailRow> rows = sceneDetailRows(mine);
    const std::vector<DetailRow> expected = {
        {"Rewrite Prompt", "Be brief."}, {"Hotwords", "x, y"}, {"Idle Timeout", "7 min"}, {"Leave", "echo bye"}};
    EXPECT_EQ(rows, expected);
    mine.idleTimeoutMinutes = inf;
    EXPECT_EQ(sceneDetailRows(mine).size(), 3u); // no whole-number form: shown as unset
    // The first row of the built-in clean scene has an empty label.
    EXPECT_EQ(sceneDetailRows(ASRScene::clean()).front().label, "");
}
