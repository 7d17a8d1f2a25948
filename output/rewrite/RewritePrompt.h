#pragma once
// The system prompt of a smart rewrite: the active scene's rewrite prompt, extended while voice
// actions are on by fixed blocks that teach the model to append action tags for spoken commands;
// and the list of actions with their effective switches, whose tags the answer is parsed for.

#include "output/rewrite/ASRScene.h"
#include "output/rewrite/VoiceAction.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace talvora {

class RewritePrompt {
public:
    // The stored per-action switch ("voiceAction_<id>_enabled"), absent when never stored.
    using StoredSwitch = std::function<std::optional<bool>(const std::string& id)>;

    // The stored switch when present, else the built-in default (true), else true.
    static bool isActionEnabled(const std::string& id, const StoredSwitch& stored);

    // The built-in actions then the user's; built-in ones take their switch, the user's keep their
    // own isEnabled. Not filtered.
    static std::vector<VoiceAction> enabledActions(const std::vector<VoiceAction>& customActions,
                                                   const StoredSwitch& stored);

    // Trigger tags of the actions that are on, in order.
    static std::vector<std::string> enabledActionTags(const std::vector<VoiceAction>& actions);

    // The effective system prompt. `actions` is enabledActions(); `customScenes` feed the scene list.
    static std::string build(const ASRScene& activeScene, const std::vector<VoiceAction>& actions,
                             bool voiceActionsEnabled, const std::vector<ASRScene>& customScenes);
};

} // namespace talvora
