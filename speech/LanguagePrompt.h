#pragma once
// The free-text language field handed to the model: the language text, then the scene context,
// then the hotwords. Whole-recording recognition and the streaming preview build it here alike, so
// a hold is decoded with one field on both paths.

#include <optional>
#include <string>
#include <vector>

namespace talvora {

// What a recording is recognised with, taken once for it: a hold's live preview and its whole
// recording (also at a later start, should it outlast the run) use the same.
struct RecognitionPrompt {
    std::string language; // "auto", "zh", "en" or any other text
    std::vector<std::string> hotwords;
    std::optional<std::string> sceneContext;
    bool operator==(const RecognitionPrompt&) const = default;
};

// "auto" → "Chinese and English", "zh"/"chinese" → "Chinese", "en"/"english" → "English" (any
// case); anything else unchanged.
std::string resolveLanguageText(const std::string& language);

// Of the hotwords left after trimming and dropping blanks and exact duplicates, the field takes
// the first this many.
inline constexpr int maxPromptHotwords = 20;

std::string makeLanguagePrompt(const std::string& baseLanguage, const std::vector<std::string>& hotwords,
                               const std::optional<std::string>& sceneContext);

} // namespace talvora
