/*
 * Builds the system prompt for a smart rewrite and works out which voice actions are on.
 * isActionEnabled resolves one built-in switch, enabledActions applies it to the built-in list
 * followed by the custom actions, and enabledActionTags collects the tags to parse for. build
 * starts from the active scene's prompt and adds instruction blocks chosen by the ids of the
 * actions that are on.
 */
#include "output/rewrite/RewritePrompt.h"

#include <algorithm>

namespace talvora {

namespace {

// Each line is preceded by a newline, so the first block starts on its own line after the scene
// prompt, and an empty entry gives a blank line.
void appendLines(std::string& out, std::initializer_list<const char*> lines) {
    for (const char* line : lines) {
        out += '\n';
        out += line;
    }
}

} // namespace

// The stored value wins whenever the lookup is set and returns one; otherwise the default of the
// built-in action with that id is used. An id matching no built-in action counts as on.
bool RewritePrompt::isActionEnabled(const std::string& id, const StoredSwitch& stored) {
    if (stored)
        if (auto v = stored(id)) return *v;
    for (const auto& a : VoiceAction::builtIn())
        if (a.id == id) return a.isEnabled;
    return true;
}

std::vector<VoiceAction> RewritePrompt::enabledActions(const std::vector<VoiceAction>& customActions,
                                                       const StoredSwitch& stored) {
    std::vector<VoiceAction> all = VoiceAction::builtIn();
    all.insert(all.end(), customActions.begin(), customActions.end());
    // Only built-in actions are resolved through the switch; a custom action keeps its own flag
    // even when a stored value exists for its id.
    for (auto& a : all)
        if (a.isBuiltIn) a.isEnabled = isActionEnabled(a.id, stored);
    return all;
}

// Keeps the order of `actions`, duplicates included.
std::vector<std::string> RewritePrompt::enabledActionTags(const std::vector<VoiceAction>& actions) {
    std::vector<std::string> tags;
    for (const auto& a : actions)
        if (a.isEnabled) tags.push_back(a.triggerTag);
    return tags;
}

std::string RewritePrompt::build(const ASRScene& activeScene, const std::vector<VoiceAction>& actions,
                                 bool voiceActionsEnabled, const std::vector<ASRScene>& customScenes) {
    std::string prompt = activeScene.rewritePrompt;
    std::vector<std::string> onIds;
    for (const auto& a : actions)
        if (a.isEnabled) onIds.push_back(a.id);
    // With voice actions off, or none on, the scene's prompt is returned unchanged.
    if (!voiceActionsEnabled || onIds.empty()) return prompt;
    auto has = [&](const char* id) { return std::find(onIds.begin(), onIds.end(), id) != onIds.end(); };
    // The scene examples and the scene list are shown when either scene action is on, for example
    // when only exit_scene is.
    const bool scenes = has("switch_scene") || has("exit_scene");

    appendLines(
        prompt,
        {
            "ACTION TAGS:",
            "Output the cleaned text first. Then check: is the ENTIRE input a direct command to the app?",
            "A command = the user is REQUESTING an action: 打开/关闭/切换到/退出 + feature, or 我要写邮件/代码.",
            "NOT a command = talking about, asking about, quoting, or describing a feature.",
            "If command, append the tag AFTER the text. If not a command, output text only.",
            "",
            "COMMAND examples (text + tag):",
        });
    if (scenes)
        appendLines(prompt, {
                                "'切换到代码模式' → '切换到代码模式<switch_scene>Code</switch_scene>'",
                                "'切换到邮件模式' → '切换到邮件模式<switch_scene>Email</switch_scene>'",
                                "'我要写邮件' → '我要写邮件<switch_scene>Email</switch_scene>'",
                                "'我要写代码' → '我要写代码<switch_scene>Code</switch_scene>'",
                                "'退出当前模式' → '退出当前模式<exit_scene>1</exit_scene>'",
                            });
    if (has("toggle_bg"))
        appendLines(prompt, {
                                "'关闭背景模式' → '关闭背景模式<toggle_bg>off</toggle_bg>'",
                                "'打开背景' → '打开背景<toggle_bg>on</toggle_bg>'",
                            });
    if (has("toggle_rewrite"))
        appendLines(prompt, {
                                "'关闭改写' → '关闭改写<toggle_rewrite>off</toggle_rewrite>'",
                                "'打开智能改写' → '打开智能改写<toggle_rewrite>on</toggle_rewrite>'",
                            });
    // The examples of talk that is not a command are always added once any action is on, so with
    // only add_hotword on, the prompt gets the header, these examples and the hotword line.
    appendLines(prompt,
                {
                    "NOT a command — NO tag (user is talking ABOUT a feature, not requesting it):",
                    "'代码模式适合写程序的时候用' → '代码模式适合写程序的时候用' (describing it)",
                    "'我在邮件里写了切换模式这几个字' → '我在邮件里写了切换模式这几个字' (quoting)",
                    "'他说要关闭改写，但我觉得不需要' → '他说要关闭改写，但我觉得不需要' (quoting someone else)",
                    "'这个功能叫做智能改写' → '这个功能叫做智能改写' (describing a feature)",
                });
    // Built-in scene names come first, then custom ones, joined by ", ".
    if (scenes) {
        prompt += "\nAvailable scenes: ";
        bool first = true;
        auto add = [&](const ASRScene& s) {
            if (!first) prompt += ", ";
            prompt += s.name;
            first = false;
        };
        for (const auto& s : ASRScene::builtIn()) add(s);
        for (const auto& s : customScenes) add(s);
    }
    if (has("add_hotword"))
        appendLines(prompt, {"When you correct an ASR misrecognition (e.g. 携程→协程), also append "
                             "<add_hotword>corrected_word</add_hotword>."});
    return prompt;
}

} // namespace talvora
