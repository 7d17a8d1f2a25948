// The effective rewrite prompt and the effective action switches.
#include "output/rewrite/RewritePrompt.h"
#include "rewrite/FakeActionTarget.h"

#include <gtest/gtest.h>

#include <algorithm>

using namespace talvora;
using talvora::test::FakeActionTarget;

namespace {
// An empty part always counts as contained, because std::string::find of an empty string returns
// 0.
bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

// voiceActions defaults to true so the action blocks are built; passing false exercises the switch
// that leaves only the scene prompt.
std::string promptFor(const FakeActionTarget& t, bool voiceActions = true) {
    return RewritePrompt::build(t.activeScene(), t.enabledActions(), voiceActions, t.customScenes());
}

// Writes a switch for every built-in action, true only for the one whose id matches, so repeated
// calls on the same target replace the previous selection instead of adding to it.
void onlyOn(FakeActionTarget& t, const std::string& id) {
    for (const auto& a : VoiceAction::builtIn()) t.switches[a.id] = a.id == id;
}

// The fixed blocks, each whole, as the model must read them.
const std::string header =
    "\nACTION TAGS:"
    "\nOutput the cleaned text first. Then check: is the ENTIRE input a direct command to the app?"
    "\nA command = the user is REQUESTING an action: 打开/关闭/切换到/退出 + feature, or 我要写邮件/代码."
    "\nNOT a command = talking about, asking about, quoting, or describing a feature."
    "\nIf command, append the tag AFTER the text. If not a command, output text only."
    "\n"
    "\nCOMMAND examples (text + tag):";
// Both switch_scene and exit_scene bring in this block: with exit_scene alone on, the expected
// prompt still contains all five lines.
const std::string sceneExamples = "\n'切换到代码模式' → '切换到代码模式<switch_scene>Code</switch_scene>'"
                                  "\n'切换到邮件模式' → '切换到邮件模式<switch_scene>Email</switch_scene>'"
                                  "\n'我要写邮件' → '我要写邮件<switch_scene>Email</switch_scene>'"
                                  "\n'我要写代码' → '我要写代码<switch_scene>Code</switch_scene>'"
                                  "\n'退出当前模式' → '退出当前模式<exit_scene>1</exit_scene>'";
// Present only while toggle_bg is on.
const std::string backgroundExamples = "\n'关闭背景模式' → '关闭背景模式<toggle_bg>off</toggle_bg>'"
                                       "\n'打开背景' → '打开背景<toggle_bg>on</toggle_bg>'";
// Present only while toggle_rewrite is on.
const std::string rewriteExamples = "\n'关闭改写' → '关闭改写<toggle_rewrite>off</toggle_rewrite>'"
                                    "\n'打开智能改写' → '打开智能改写<toggle_rewrite>on</toggle_rewrite>'";
// Appears whenever any action is on, even when add_hotword is the only one enabled.
const std::string counterExamples =
    "\nNOT a command — NO tag (user is talking ABOUT a feature, not requesting it):"
    "\n'代码模式适合写程序的时候用' → '代码模式适合写程序的时候用' (describing it)"
    "\n'我在邮件里写了切换模式这几个字' → '我在邮件里写了切换模式这几个字' (quoting)"
    "\n'他说要关闭改写，但我觉得不需要' → '他说要关闭改写，但我觉得不需要' (quoting someone else)"
    "\n'这个功能叫做智能改写' → '这个功能叫做智能改写' (describing a feature)";
// Each custom scene's name is appended after Translation with ", " (for example ", Standup"), so
// this line is a prefix of the real list.
const std::string builtInScenes = "\nAvailable scenes: Default, Email, Code, Translation";
// With add_hotword on, this line closes the prompt.
const std::string hotwordLine =
    "\nWhen you correct an ASR misrecognition (e.g. 携程→协程), also append <add_hotword>corrected_word</add_hotword>.";

} // namespace

// Expected order: scene prompt, header, scene examples, background examples, rewrite examples,
// counter-examples, scene list, hotword line. Each block drops out when its switch is off, and the
// header and counter-examples stay as long as one action is on.
TEST(RewritePrompt, WholePromptForEachSetOfSwitches) {
    // A fresh target's active scene is the clean scene, so its rewrite prompt opens every expected
    // string built from it.
    const std::string base = ASRScene::clean().rewritePrompt;
    // With no switches written, every block appears, so each built-in action counts as on by
    // default.
    FakeActionTarget all;
    EXPECT_EQ(promptFor(all), base + header + sceneExamples + backgroundExamples + rewriteExamples + counterExamples +
                                  builtInScenes + hotwordLine);

    FakeActionTarget one;
    onlyOn(one, "toggle_rewrite");
    EXPECT_EQ(promptFor(one), base + header + rewriteExamples + counterExamples);
    onlyOn(one, "toggle_bg");
    EXPECT_EQ(promptFor(one), base + header + backgroundExamples + counterExamples);
    onlyOn(one, "exit_scene"); // the switch examples come with it
    EXPECT_EQ(promptFor(one), base + header + sceneExamples + counterExamples + builtInScenes);
    onlyOn(one, "add_hotword");
    // The scene list follows the scene actions only, so with add_hotword alone the prompt goes
    // straight from the counter-examples to the hotword line.
    EXPECT_EQ(promptFor(one), base + header + counterExamples + hotwordLine);

    FakeActionTarget code;
    // Selecting "code" swaps the opening text for the code scene's prompt.
    code.selectedSceneId = "code";
    // With the hotword line gone, the scene list and its ", Standup" suffix end the prompt.
    code.switches["add_hotword"] = false;
    ASRScene mine;
    mine.id = "u1";
    mine.name = "Standup";
    code.scenes = {mine};
    EXPECT_EQ(promptFor(code), ASRScene::code().rewritePrompt + header + sceneExamples + backgroundExamples +
                                   rewriteExamples + counterExamples + builtInScenes + ", Standup");
}

// Either condition gives back the bare scene prompt with no header at all.
TEST(RewritePrompt, VoiceActionsOffOrAllSwitchedOffGiveTheScenePrompt) {
    FakeActionTarget t;
    t.selectedSceneId = "code";
    EXPECT_EQ(promptFor(t, false), ASRScene::code().rewritePrompt);
    for (const auto& a : VoiceAction::builtIn()) t.switches[a.id] = false;
    EXPECT_EQ(promptFor(t), ASRScene::code().rewritePrompt);
    // With every switch off, no tag is reported.
    EXPECT_TRUE(RewritePrompt::enabledActionTags(t.enabledActions()).empty());
    // The list still holds every built-in action, first and in order.
    auto all = t.enabledActions();
    // Switching an action off keeps it in the list with isEnabled false; it is not removed.
    ASSERT_EQ(all.size(), 5u);
    EXPECT_EQ(all[0].id, "switch_scene");
    EXPECT_FALSE(all[0].isEnabled);
}

// A switch entry that is false hides the tag. Erasing the entry brings it back, so a missing key
// means the action's default, which is on.
TEST(RewritePrompt, HotwordSwitchRemovesItsTagUntilDeleted) {
    FakeActionTarget h;
    h.switches["add_hotword"] = false;
    auto tags = RewritePrompt::enabledActionTags(h.enabledActions());
    EXPECT_EQ(std::count(tags.begin(), tags.end(), "add_hotword"), 0);
    h.switches.erase("add_hotword");
    tags = RewritePrompt::enabledActionTags(h.enabledActions());
    EXPECT_EQ(std::count(tags.begin(), tags.end(), "add_hotword"), 1);
    // With every other switch on by default, the hotword line is the last block.
    EXPECT_TRUE(promptFor(h).ends_with(hotwordLine));
}

TEST(RewritePrompt, UserScenesAndActions) {
    FakeActionTarget t;
    ASRScene mine;
    mine.id = "u1";
    mine.name = "Standup";
    t.scenes = {mine};
    // Custom actions are built with their own enabled flag: off is created disabled, on enabled.
    VoiceAction off{"c1", "Off", "", "off_tag", "never used", false, false, VoiceAction::ActionType::insertText, "x"};
    VoiceAction on{"c2", "On", "", "on_tag", "never used", true, false, VoiceAction::ActionType::insertText, "x"};
    t.customActions = {off, on};
    // The false switch for c2 is ignored; on_tag is still reported because custom actions follow
    // their own flag, not the switches map.
    t.switches["c2"] = false; // a user's action keeps its own flag
    const std::string p = promptFor(t);
    EXPECT_TRUE(contains(p, "Available scenes: Default, Email, Code, Translation, Standup"));
    // The instruction text given to both custom actions never appears in the built prompt.
    EXPECT_FALSE(contains(p, "never used"));
    auto tags = RewritePrompt::enabledActionTags(t.enabledActions());
    // Custom actions come after the five built-ins, so the enabled one is reported last.
    EXPECT_EQ(tags.back(), "on_tag");
    EXPECT_EQ(std::count(tags.begin(), tags.end(), "off_tag"), 0);
    // An id that is absent from the list, here an empty list, counts as enabled.
    EXPECT_TRUE(RewritePrompt::isActionEnabled("anything", {}));
}
