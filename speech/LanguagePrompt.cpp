/*
 * Turns a language setting into model-facing text, then joins it with the scene context and the
 * hotwords into one field separated by newlines.
 */
#include "speech/LanguagePrompt.h"

#include "base/Utf8Text.h"

#include <algorithm>
#include <cctype>

namespace talvora {

namespace {

std::string lower(std::string s) {
    // The cast to unsigned char keeps bytes above 127 from reaching tolower as negative values.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

} // namespace

std::string resolveLanguageText(const std::string& language) {
    std::string l = lower(language);
    if (l == "auto") return "Chinese and English";
    if (l == "zh" || l == "chinese") return "Chinese";
    if (l == "en" || l == "english") return "English";
    return language;
}

std::string makeLanguagePrompt(const std::string& baseLanguage, const std::vector<std::string>& hotwords,
                               const std::optional<std::string>& sceneContext) {
    // For example, base "English", scene "meeting" and hotwords " A", "A", "" give
    // "English\nmeeting\nhotwords A".
    std::string prompt = baseLanguage;
    if (sceneContext && !sceneContext->empty()) prompt += "\n" + *sceneContext;
    std::vector<std::string> kept;
    for (const auto& word : hotwords) {
        std::string t = text::trimmed(word);
        if (t.empty() || std::find(kept.begin(), kept.end(), t) != kept.end()) continue;
        kept.push_back(t);
    }
    if (kept.size() > static_cast<size_t>(maxPromptHotwords)) kept.resize(maxPromptHotwords);
    if (!kept.empty()) {
        prompt += "\nhotwords ";
        for (size_t i = 0; i < kept.size(); ++i) prompt += (i ? ", " : "") + kept[i];
    }
    return prompt;
}

} // namespace talvora
