#include "speech/LanguagePrompt.h"

#include <algorithm>
#include <cctype>

namespace talvora {

namespace {

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

} // namespace

std::string trimWhitespaceAndNewlines(const std::string& s) {
    auto isSpaceAt = [&](size_t i, size_t& len) {
        unsigned char c = s[i];
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') { len = 1; return true; }
        if (c == 0xC2 && i + 1 < s.size() && (unsigned char)s[i + 1] == 0xA0) { len = 2; return true; }
        if (c == 0xE3 && i + 2 < s.size() && (unsigned char)s[i + 1] == 0x80 && (unsigned char)s[i + 2] == 0x80) { len = 3; return true; }
        if (c == 0xE2 && i + 2 < s.size() && (unsigned char)s[i + 1] == 0x80 &&
            ((unsigned char)s[i + 2] == 0xA8 || (unsigned char)s[i + 2] == 0xA9 || ((unsigned char)s[i + 2] >= 0x80 && (unsigned char)s[i + 2] <= 0x8A))) { len = 3; return true; }
        return false;
    };
    size_t b = 0, len = 0;
    while (b < s.size() && isSpaceAt(b, len)) b += len;
    size_t e = s.size();
    while (e > b) {
        // step back over one UTF-8 character
        size_t start = e - 1;
        while (start > b && ((unsigned char)s[start] & 0xC0) == 0x80) --start;
        if (isSpaceAt(start, len) && start + len == e) e = start; else break;
    }
    return s.substr(b, e - b);
}

std::string resolveLanguageText(const std::string& language) {
    std::string l = lower(language);
    if (l == "auto") return "Chinese and English";
    if (l == "zh" || l == "chinese") return "Chinese";
    if (l == "en" || l == "english") return "English";
    return language;
}

std::string makeLanguagePrompt(const std::string& baseLanguage, const std::vector<std::string>& hotwords,
                               const std::optional<std::string>& sceneContext, int maxHotwords) {
    std::string prompt = baseLanguage;
    if (sceneContext && !sceneContext->empty())
        prompt += "\n" + *sceneContext;
    std::vector<std::string> kept;
    for (const auto& word : hotwords) {
        std::string t = trimWhitespaceAndNewlines(word);
        if (t.empty() || std::find(kept.begin(), kept.end(), t) != kept.end())
            continue;
        kept.push_back(t);
    }
    if (maxHotwords >= 0 && static_cast<int>(kept.size()) > maxHotwords)
        kept.resize(maxHotwords);
    if (!kept.empty()) {
        prompt += "\nhotwords ";
        for (size_t i = 0; i < kept.size(); ++i)
            prompt += (i ? ", " : "") + kept[i];
    }
    return prompt;
}

} // namespace talvora
