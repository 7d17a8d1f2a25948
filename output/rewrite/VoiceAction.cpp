/*
 * Describes voice actions, reads tagged commands out of a rewrite answer, and turns actions to and
 * from JSON. parseTags is the main path. It builds a list of names to scan: each alias whose
 * target is known, then the known tags themselves. For each name, findPairs locates the tag pairs,
 * their trimmed contents become actions, and the text is rebuilt without them. The JSON half maps
 * ActionType to raw strings in both directions. fromJson rejects a whole object when any key or
 * type fails, and list coding goes through jsonlist.
 */
#include "output/rewrite/VoiceAction.h"

#include "base/Utf8Text.h"

#include "output/rewrite/JsonListCoding.h"
#include <algorithm>
#include <map>
#include <string_view>

namespace talvora {

namespace {

// The trigger tag is the id itself, so the model writes "<toggle_bg>on</toggle_bg>". Prompt
// instruction and payload stay empty.
VoiceAction builtInAction(const char* id, const char* name, const char* description) {
    VoiceAction a;
    a.id = id;
    a.name = name;
    a.description = description;
    a.triggerTag = id;
    a.isEnabled = true;
    a.isBuiltIn = true;
    a.actionType = VoiceAction::ActionType::appControl;
    return a;
}

// Byte offsets into the text being scanned; [contentBegin, contentEnd) lies between the two
// markers.
struct Match {
    size_t begin; // start of the opening tag
    size_t end;   // one past the closing tag
    size_t contentBegin;
    size_t contentEnd;
};

// Every non-overlapping "<name>…</name>" in the text, shortest content first.
std::vector<Match> findPairs(const std::string& text, const std::string& name) {
    const std::string open = "<" + name + ">";
    const std::string close = "</" + name + ">";
    std::vector<Match> found;
    size_t from = 0;
    while (true) {
        size_t o = text.find(open, from);
        if (o == std::string::npos) break;
        // The closing tag is searched only after the opening one, and nesting is not tracked:
        // "<a><a>x</a>" pairs the first opening tag with the first close, giving content "<a>x".
        size_t c = text.find(close, o + open.size());
        if (c == std::string::npos) break; // no later opening tag can close either
        found.push_back({o, c + close.size(), o + open.size(), c});
        // Resuming after the closing tag keeps matches non-overlapping and in text order.
        from = c + close.size();
    }
    return found;
}

} // namespace

// A function-local static, built once on first call and shared by every caller.
const std::vector<VoiceAction>& VoiceAction::builtIn() {
    static const std::vector<VoiceAction> list{
        builtInAction("switch_scene", "Switch Scene", "Switch to a named scene by voice"),
        builtInAction("exit_scene", "Exit Scene", "Exit current scene, return to Default"),
        builtInAction("toggle_bg", "Toggle Background", "Turn background listening on/off by voice"),
        builtInAction("toggle_rewrite", "Toggle Rewrite", "Turn Smart Rewrite on/off by voice"),
        builtInAction("add_hotword", "Add Hotword", "Auto-add corrected ASR terms as hotwords"),
    };
    return list;
}

const std::vector<std::pair<std::string, std::string>>& VoiceAction::tagAliases() {
    static const std::vector<std::pair<std::string, std::string>> aliases{
        {"toggle_background", "toggle_bg"},  {"toggle_back", "toggle_bg"},
        {"background", "toggle_bg"},         {"toggle_smart_rewrite", "toggle_rewrite"},
        {"smart_rewrite", "toggle_rewrite"}, {"rewrite", "toggle_rewrite"},
        {"scene", "switch_scene"},           {"change_scene", "switch_scene"},
        {"hotword", "add_hotword"},
    };
    return aliases;
}

TagParseResult VoiceAction::parseTags(const std::string& input, const std::vector<std::string>& knownTags) {
    // An alias is kept only when its target is among knownTags, so "<rewrite>" stays in the text
    // unless "toggle_rewrite" is known.
    std::map<std::string, std::string> aliasMap;
    for (const auto& [alias, tag] : tagAliases())
        if (std::find(knownTags.begin(), knownTags.end(), tag) != knownTags.end()) aliasMap.emplace(alias, tag);

    std::vector<std::string> scan;
    for (const auto& [alias, tag] : aliasMap) scan.push_back(alias);
    // Aliases come first, in the map's sorted order, and the known tags follow in their given
    // order. Each pass works on the text left by the passes before it.
    scan.insert(scan.end(), knownTags.begin(), knownTags.end());

    std::string text = input;
    std::vector<ParsedTag> actions;
    for (const auto& name : scan) {
        auto matches = findPairs(text, name);
        auto alias = aliasMap.find(name);
        const std::string& report = alias != aliasMap.end() ? alias->second : name;
        if (matches.empty()) continue;
        // The actions go in from the last match to the first (the list is reversed at the end);
        // the text is rebuilt once from what lies between the matches.
        for (auto it = matches.rbegin(); it != matches.rend(); ++it) {
            std::string content = text::trimmed(std::string_view(text).substr(it->contentBegin,
                                                                                it->contentEnd - it->contentBegin));
            // A tag with blank content is still cut from the text but yields no action.
            if (!content.empty()) actions.push_back({report, std::move(content)});
        }
        std::string kept;
        kept.reserve(text.size());
        size_t from = 0;
        for (const Match& m : matches) {
            kept.append(text, from, m.begin - from);
            from = m.end;
        }
        kept.append(text, from, std::string::npos);
        text = std::move(kept);
    }
    // Each name's actions were pushed last-to-first, so reversing restores text order within a
    // name but puts later-scanned names first. For example, two "a" matches a1, a2 and then one
    // "b" match b1 push [a2, a1, b1] and end as [b1, a1, a2].
    std::reverse(actions.begin(), actions.end());
    // Trimming drops the whitespace that removing a trailing tag leaves behind.
    return {text::trimmed(text), std::move(actions)};
}

const char* VoiceAction::rawValue(ActionType type) {
    switch (type) {
    case ActionType::appControl: return "appControl";
    case ActionType::shellCommand: return "shellCommand";
    case ActionType::insertText: return "insertText";
    }
    // Reached only for a value outside the three enumerators.
    return "appControl";
}

std::optional<VoiceAction::ActionType> VoiceAction::actionTypeFromRaw(const std::string& raw) {
    for (auto t : {ActionType::appControl, ActionType::shellCommand, ActionType::insertText})
        if (raw == rawValue(t)) return t;
    return std::nullopt;
}

nlohmann::json VoiceAction::toJson() const {
    return {{"id", id},
            {"name", name},
            {"description", description},
            {"triggerTag", triggerTag},
            {"promptInstruction", promptInstruction},
            {"isEnabled", isEnabled},
            {"isBuiltIn", isBuiltIn},
            {"actionType", rawValue(actionType)},
            {"actionPayload", actionPayload}};
}

std::optional<VoiceAction> VoiceAction::fromJson(const nlohmann::json& j) {
    if (!j.is_object()) return std::nullopt;
    VoiceAction a;
    auto text = [&](const char* key, std::string& out) { return jsonlist::readText(j, key, out); };
    auto flag = [&](const char* key, bool& out) { return jsonlist::readFlag(j, key, out); };
    std::string type;
    // Any key that fails to read rejects the whole object; no defaults are filled in.
    if (!text("id", a.id) || !text("name", a.name) || !text("description", a.description) ||
        !text("triggerTag", a.triggerTag) || !text("promptInstruction", a.promptInstruction) ||
        !flag("isEnabled", a.isEnabled) || !flag("isBuiltIn", a.isBuiltIn) || !text("actionType", type) ||
        !text("actionPayload", a.actionPayload))
        return std::nullopt;
    auto t = actionTypeFromRaw(type);
    // An actionType string that names none of the three types also rejects the object.
    if (!t) return std::nullopt;
    a.actionType = *t;
    return a;
}

std::string VoiceAction::encodeList(const std::vector<VoiceAction>& actions) { return jsonlist::encode(actions); }

std::optional<std::vector<VoiceAction>> VoiceAction::decodeList(const std::string& data) {
    return jsonlist::decode<VoiceAction>(data);
}

} // namespace talvora
