// The effective rewrite prompt and the effective action switches.
#include "output/rewrite/RewritePrompt.h"
#include "rewrite/FakeActionTarget.h"

#include <gtest/gtest.h>

using namespace talvora;
using talvora::test::FakeActionTarget;

namespace {
bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

std::string promptFor(const FakeActionTarget& t, bool voiceActions = true) {
    return RewritePrompt::build(t.activeScene(), t.enabledActions(), voiceActions, t.customScenes());
}

void onlyOn(FakeActionTarget& t, const std::string& id) {
    for (const auto& a : VoiceAction::builtIn())
        t.switches[a.id] = a.id == id;
}
} // namespace

TEST(RewritePrompt, DefaultsAppendEveryBlockInOrder) {
    FakeActionTarget t;
    const std::string p = promptFor(t);
    const std::string base = ASRScene::clean().rewritePrompt;
    ASSERT_EQ(p.rfind(base, 0), 0u);
    EXPECT_EQ(p.substr(base.size(), 14), "\nACTION TAGS:\n");
    const char* inOrder[] = {"If command, append the tag AFTER the text. If not a command, output text only.\n\nCOMMAND examples (text + tag):\n'切换到代码模式'",
                             "<exit_scene>1</exit_scene>'\n'关闭背景模式'", "<toggle_bg>on</toggle_bg>'\n'关闭改写'",
                             "<toggle_rewrite>on</toggle_rewrite>'\nNOT a command — NO tag",
                             "(describing a feature)\nAvailable scenes: Default, Email, Code, Translation\nWhen you correct"};
    size_t at = 0;
    for (const char* part : inOrder) {
        size_t found = p.find(part, at);
        ASSERT_NE(found, std::string::npos) << part;
        at = found;
    }
    EXPECT_TRUE(p.ends_with("also append <add_hotword>corrected_word</add_hotword>."));
}

TEST(RewritePrompt, VoiceActionsOffOrAllSwitchedOffGiveTheScenePrompt) {
    FakeActionTarget t;
    t.selectedSceneId = "code";
    EXPECT_EQ(promptFor(t, false), ASRScene::code().rewritePrompt);
    for (const auto& a : VoiceAction::builtIn())
        t.switches[a.id] = false;
    EXPECT_EQ(promptFor(t), ASRScene::code().rewritePrompt);
    EXPECT_TRUE(RewritePrompt::enabledActionTags(t.enabledActions()).empty());
    // The list still holds every built-in action, first and in order.
    auto all = t.enabledActions();
    ASSERT_EQ(all.size(), 5u);
    EXPECT_EQ(all[0].id, "switch_scene");
    EXPECT_FALSE(all[0].isEnabled);
}

TEST(RewritePrompt, BlocksFollowTheSwitches) {
    FakeActionTarget t;
    onlyOn(t, "toggle_rewrite");
    std::string p = promptFor(t);
    EXPECT_TRUE(contains(p, "ACTION TAGS:") && contains(p, "'关闭改写'") && contains(p, "NOT a command — NO tag"));
    EXPECT_FALSE(contains(p, "Available scenes") || contains(p, "add_hotword") || contains(p, "切换到代码模式"));

    onlyOn(t, "exit_scene");
    p = promptFor(t);
    EXPECT_TRUE(contains(p, "'切换到代码模式' →") && contains(p, "Available scenes: "));

    FakeActionTarget h;
    h.switches["add_hotword"] = false;
    EXPECT_FALSE(contains(promptFor(h), "<add_hotword>"));
    auto tags = RewritePrompt::enabledActionTags(h.enabledActions());
    EXPECT_EQ(std::count(tags.begin(), tags.end(), "add_hotword"), 0);
    h.switches.erase("add_hotword");
    EXPECT_TRUE(contains(promptFor(h), "<add_hotword>"));
}

TEST(RewritePrompt, UserScenesAndActions) {
    FakeActionTarget t;
    ASRScene mine;
    mine.id = "u1";
    mine.name = "Standup";
    t.scenes = {mine};
    VoiceAction off{"c1", "Off", "", "off_tag", "never used", false, false, VoiceAction::ActionType::insertText, "x"};
    VoiceAction on{"c2", "On", "", "on_tag", "never used", true, false, VoiceAction::ActionType::insertText, "x"};
    t.customActions = {off, on};
    t.switches["c2"] = false; // a user's action keeps its own flag
    const std::string p = promptFor(t);
    EXPECT_TRUE(contains(p, "Available scenes: Default, Email, Code, Translation, Standup"));
    EXPECT_FALSE(contains(p, "never used"));
    auto tags = RewritePrompt::enabledActionTags(t.enabledActions());
    EXPECT_EQ(tags.back(), "on_tag");
    EXPECT_EQ(std::count(tags.begin(), tags.end(), "off_tag"), 0);
    EXPECT_TRUE(RewritePrompt::isActionEnabled("anything", {}));
}
