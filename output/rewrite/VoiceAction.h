#pragma once
// A voice action: a command the rewrite model triggers by appending a tag such as
// "<switch_scene>Code</switch_scene>" to its answer. Five app-control actions are built in; the
// user's own are stored as a JSON array. parseTags() takes the tags out of an answer.

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace talvora {

// One tag found in an answer: the canonical trigger tag and the trimmed text between the markers.
struct ParsedTag {
    std::string tag;
    std::string content;
    bool operator==(const ParsedTag&) const = default;
};

struct TagParseResult {
    std::string cleanText;
    std::vector<ParsedTag> actions;
};

struct VoiceAction {
    enum class ActionType { appControl, shellCommand, insertText };

    std::string id;
    std::string name;
    std::string description;
    std::string triggerTag;
    std::string promptInstruction;
    bool isEnabled = true;
    bool isBuiltIn = false;
    ActionType actionType = ActionType::appControl;
    // Shell command or text to insert; "{content}" stands for the tag's content.
    std::string actionPayload;

    bool operator==(const VoiceAction&) const = default;

    // switch_scene, exit_scene, toggle_bg, toggle_rewrite, add_hotword.
    static const std::vector<VoiceAction>& builtIn();
    // (alias, action tag): other names the model may write for a built-in tag.
    static const std::vector<std::pair<std::string, std::string>>& tagAliases();

    // Removes the tags of `knownTags` (and their applicable aliases) from the text. Tag names are
    // matched literally and case-sensitively; content may span lines.
    static TagParseResult parseTags(const std::string& text, const std::vector<std::string>& knownTags);

    static const char* rawValue(ActionType type);
    static std::optional<ActionType> actionTypeFromRaw(const std::string& raw);

    // All nine keys, the type as its raw text. Decoding needs every key.
    nlohmann::json toJson() const;
    static std::optional<VoiceAction> fromJson(const nlohmann::json& j);
    static std::string encodeList(const std::vector<VoiceAction>& actions);
    static std::optional<std::vector<VoiceAction>> decodeList(const std::string& data);
};

} // namespace talvora
