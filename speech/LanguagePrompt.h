#pragma once
// The free-text language field handed to the model: the language text, then the scene context,
// then the hotwords. Shared by whole-recording recognition and the streaming preview.

#include <optional>
#include <string>
#include <vector>

namespace talvora {

// "auto" → "Chinese and English", "zh"/"chinese" → "Chinese", "en"/"english" → "English" (any
// case); anything else unchanged.
std::string resolveLanguageText(const std::string& language);

// maxHotwords < 0: no limit.
std::string makeLanguagePrompt(const std::string& baseLanguage, const std::vector<std::string>& hotwords,
                               const std::optional<std::string>& sceneContext, int maxHotwords = -1);

} // namespace talvora
