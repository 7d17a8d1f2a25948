#pragma once
// A dictation scene: the rewrite system prompt, optional recognition context and hotwords, an
// optional idle time-out for background listening, and shell commands run when a voice action
// enters or leaves it. Four scenes are built in; the user's own are stored as a JSON array.

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

namespace talvora {

struct ASRScene {
    std::string id;
    std::string name;
    std::string description;
    std::string transcriptionPrompt;
    std::string rewritePrompt;
    std::vector<std::string> hotwords;
    std::optional<double> idleTimeoutMinutes;
    std::string enterCommand;
    std::string leaveCommand;
    bool isBuiltIn = false;

    bool operator==(const ASRScene&) const = default;

    // The built-in scenes; `clean` ("Default") is the fallback scene.
    static const ASRScene& clean();
    static const ASRScene& email();
    static const ASRScene& code();
    static const ASRScene& translation();
    // clean, email, code, translation.
    static const std::vector<ASRScene>& builtIn();

    // Every key is written; "idleTimeoutMinutes" only when present.
    nlohmann::json toJson() const;
    // Needs "id", "name", "transcriptionPrompt", "rewritePrompt", "hotwords", "isBuiltIn";
    // "description", "enterCommand", "leaveCommand" and "idleTimeoutMinutes" may be missing or null.
    // A missing or mistyped key gives no scene.
    static std::optional<ASRScene> fromJson(const nlohmann::json& j);

    // The stored list: a compact JSON array. Decoding fails as a whole when any element fails.
    static std::string encodeList(const std::vector<ASRScene>& scenes);
    static std::optional<std::vector<ASRScene>> decodeList(const std::string& data);
};

} // namespace talvora
