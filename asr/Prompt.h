#pragma once
// The chat prompt around N audio placeholder tokens:
//   <|im_start|>system\n{context}<|im_end|>\n<|im_start|>user\n<|audio_start|>
//   {N x <|audio_pad|>}<|audio_end|><|im_end|>\n<|im_start|>assistant\n[language X<asr_text>]
// The trailing "language X<asr_text>" forces the transcript language; without it the model names
// the language itself in a header that splitTranscriptHeader removes.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace talvora::asr {

class Tokenizer;

struct PromptLayout {
    std::vector<int32_t> ids;
    int audioStart = 0; // ids[audioStart .. audioStart + audioTokens) are <|audio_pad|>
    int audioTokens = 0;
    std::string forcedLanguage; // canonical name when the prompt forces one, else empty
    bool languageForced() const { return !forcedLanguage.empty(); }
};

struct PromptOptions {
    std::string language; // free text; forces the language only when it names a supported one
    std::string context;  // system-turn text (scene context, "hotwords a, b"); may be empty
};

// The 30 languages the model family names in its output and accepts when forced.
const std::vector<std::string>& supportedLanguages();

// Canonical supported name for a language text: trimmed, compared without case, either a
// canonical name ("english") or a short code ("en", "zh", "yue", ...). Anything else, "auto",
// "Chinese and English" and the empty text included, gives nothing.
std::optional<std::string> canonicalLanguage(const std::string& text);

// Throws std::runtime_error when the tokenizer lacks one of the control tokens, and
// std::invalid_argument for a negative audio token count.
PromptLayout buildPrompt(const Tokenizer& tokenizer, int audioTokens, const PromptOptions& options);

// Convenience for the one-text form the engine and the streaming preview hand over: first line is
// the language text, every further line (scene context, "hotwords a, b") becomes the context.
PromptLayout buildPrompt(const Tokenizer& tokenizer, int audioTokens, const std::string& languageField);

// The split the convenience form applies.
PromptOptions splitLanguageField(const std::string& languageField);

} // namespace talvora::asr
