// Scene and voice-action records: the built-in data, the JSON forms and the tag parser.
#include "output/rewrite/ASRScene.h"
#include "output/rewrite/VoiceAction.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using namespace talvora;

// Four built-in scenes in a fixed order, with the first one named Default.
TEST(Scenes, BuiltInScenesInOrderWithTheirPrompts) {
    const auto& b = ASRScene::builtIn();
    ASSERT_EQ(b.size(), 4u);
    EXPECT_EQ(b[0].id, "clean");
    EXPECT_EQ(b[0].name, "Default");
    EXPECT_EQ(b[1].id, "email");
    EXPECT_EQ(b[2].id, "code");
    EXPECT_EQ(b[3].id, "translation");
    // The prompts are fixed texts of known length.
    EXPECT_EQ(b[0].rewritePrompt.size(), 1487u);
    // Pinning exact lengths makes any edit to a built-in prompt fail here.
    EXPECT_EQ(b[1].rewritePrompt.size(), 808u);
    EXPECT_EQ(b[2].rewritePrompt.size(), 2706u);
    EXPECT_EQ(b[3].rewritePrompt.size(), 433u);
    // Only the clean scene has no idle timeout; the other three carry minutes.
    EXPECT_FALSE(b[0].idleTimeoutMinutes);
    EXPECT_EQ(b[1].idleTimeoutMinutes, 10.0);
    EXPECT_EQ(b[2].idleTimeoutMinutes, 30.0);
    EXPECT_EQ(b[3].idleTimeoutMinutes, 15.0);
    EXPECT_EQ(b[2].hotwords.size(), 12u);
    EXPECT_EQ(b[1].hotwords.front(), "抄送");
    // Every built-in scene is flagged built-in, has an empty transcription prompt and empty enter
    // and leave commands, and keeps its rewrite prompt on a single line.
    for (const auto& s : b) {
        EXPECT_TRUE(s.isBuiltIn);
        EXPECT_TRUE(s.transcriptionPrompt.empty() && s.enterCommand.empty() && s.leaveCommand.empty());
        EXPECT_EQ(s.rewritePrompt.find('\n'), std::string::npos);
    }
}

// A null description and an unknown key are both accepted; absent optional keys become empty
// strings, and the timeout becomes empty.
TEST(Scenes, JsonOptionalKeysAndRequiredKeys) {
    auto minimal = nlohmann::json::parse(R"({"id":"x","name":"X","transcriptionPrompt":"","rewritePrompt":"p",
        "hotwords":["a"],"isBuiltIn":false,"description":null,"extra":1})");
    auto s = ASRScene::fromJson(minimal);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->description, "");
    EXPECT_EQ(s->enterCommand, "");
    EXPECT_EQ(s->leaveCommand, "");
    EXPECT_FALSE(s->idleTimeoutMinutes);

    // Each of these four keys is required: removing any one makes fromJson return nothing.
    for (const char* key : {"hotwords", "isBuiltIn", "id", "rewritePrompt"}) {
        auto j = minimal;
        j.erase(key);
        EXPECT_FALSE(ASRScene::fromJson(j)) << key;
    }
    // A value of the wrong type is rejected, not converted.
    auto wrongType = minimal;
    wrongType["isBuiltIn"] = "yes";
    EXPECT_FALSE(ASRScene::fromJson(wrongType));
}

// idleTimeoutMinutes is written only when it holds a value, and both shapes survive an
// encodeList/decodeList round trip unchanged.
TEST(Scenes, RoundTripWritesTimeOutOnlyWhenPresent) {
    ASRScene s = ASRScene::email();
    s.isBuiltIn = false;
    s.enterCommand = "echo in";
    ASRScene noIdle = s;
    noIdle.idleTimeoutMinutes.reset();
    EXPECT_FALSE(noIdle.toJson().contains("idleTimeoutMinutes"));
    EXPECT_TRUE(s.toJson().contains("idleTimeoutMinutes"));

    auto list = ASRScene::decodeList(ASRScene::encodeList({s, noIdle}));
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 2u);
    EXPECT_EQ((*list)[0], s);
    EXPECT_EQ((*list)[1], noIdle);
    // One bad element fails the whole list.
    EXPECT_FALSE(ASRScene::decodeList(R"([{"id":"a"}])"));
    // Text that is not JSON fails the same way as a bad element.
    EXPECT_FALSE(ASRScene::decodeList("not json"));
}

// Five built-in actions, each with a trigger tag equal to its id, enabled, built-in and of type
// appControl.
TEST(VoiceActions, BuiltInsAndJson) {
    const auto& b = VoiceAction::builtIn();
    ASSERT_EQ(b.size(), 5u);
    const char* ids[] = {"switch_scene", "exit_scene", "toggle_bg", "toggle_rewrite", "add_hotword"};
    for (size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(b[i].id, ids[i]);
        EXPECT_EQ(b[i].triggerTag, ids[i]);
        EXPECT_TRUE(b[i].isEnabled && b[i].isBuiltIn);
        EXPECT_EQ(b[i].actionType, VoiceAction::ActionType::appControl);
    }
    EXPECT_EQ(b[0].name, "Switch Scene");

    // actionType is written as its enumerator's name, and decoding restores an equal action.
    VoiceAction custom{
        "c1", "Note", "d", "note", "", true, false, VoiceAction::ActionType::shellCommand, "echo {content}"};
    auto j = custom.toJson();
    EXPECT_EQ(j["actionType"], "shellCommand");
    auto back = VoiceAction::decodeList(VoiceAction::encodeList({custom}));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->at(0), custom);

    // An unknown type name or a missing promptInstruction key makes fromJson fail.
    auto bad = j;
    bad["actionType"] = "launchRocket";
    EXPECT_FALSE(VoiceAction::fromJson(bad));
    auto missing = j;
    missing.erase("promptInstruction");
    EXPECT_FALSE(VoiceAction::fromJson(missing));
}

// known lists the tag names the parser may act on; clean and actions are the expected text and tag
// list.
struct ParseCase {
    const char* name;
    std::string text;
    std::vector<std::string> known;
    std::string clean;
    std::vector<ParsedTag> actions;
};

// Known pairs are cut from the text and the remaining text is trimmed at both ends. Content is
// trimmed, and blank content yields no action. Unknown, unclosed or differently cased tags stay
// untouched. The "scene" alias reports switch_scene, but only when switch_scene is known. Pairs of
// one tag come out in text order, while different tags come out in reverse of the known list. Tag
// names are matched literally.
TEST(TagParser, Cases) {
    const std::vector<ParseCase> cases = {
        {"simple", "关闭背景模式<toggle_bg>off</toggle_bg>", {"toggle_bg"}, "关闭背景模式", {{"toggle_bg", "off"}}},
        {"alias reported as its tag, content trimmed",
         "Go <scene>\n Code \n</scene>",
         {"switch_scene"},
         "Go",
         {{"switch_scene", "Code"}}},
        {"alias without its tag known stays", "Go <scene>Code</scene>", {"toggle_bg"}, "Go <scene>Code</scene>", {}},
        {"unknown tag and unclosed tag stay",
         "a <foo>x</foo> <toggle_bg>on",
         {"toggle_bg"},
         "a <foo>x</foo> <toggle_bg>on",
         {}},
        {"case-sensitive", "x<Toggle_BG>on</Toggle_BG>", {"toggle_bg"}, "x<Toggle_BG>on</Toggle_BG>", {}},
        {"two pairs in text order, inner spacing kept",
         "  <a>1</a> mid  <a>2</a>  ",
         {"a"},
         "mid",
         {{"a", "1"}, {"a", "2"}}},
        {"blank content removed without action", "hi <a>  </a>", {"a"}, "hi", {}},
        {"content spans lines", "<a>one\ntwo</a>", {"a"}, "", {{"a", "one\ntwo"}}},
        {"reverse scan order across tags", "<a>1</a><b>2</b>", {"a", "b"}, "", {{"b", "2"}, {"a", "1"}}},
        {"no known tags", "  <a>1</a>  ", {}, "<a>1</a>", {}},
        // Tag names are literal: "." or "+" in a tag match only themselves.
        {"dot is literal", "<aXb>1</aXb> <a.b>2</a.b>", {"a.b"}, "<aXb>1</aXb>", {{"a.b", "2"}}},
        {"plus is literal", "<c++>x</c++>", {"c++"}, "", {{"c++", "x"}}},
        {"regex group in tag cannot widen", "<a|b>x</a|b> <a>y</a>", {"a|b"}, "<a>y</a>", {{"a|b", "x"}}},
    };
    // Each case streams its name, so a failure names the case that broke.
    for (const auto& c : cases) {
        auto r = VoiceAction::parseTags(c.text, c.known);
        EXPECT_EQ(r.cleanText, c.clean) << c.name;
        EXPECT_EQ(r.actions, c.actions) << c.name;
    }
}
