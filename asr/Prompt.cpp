/*
 * Lays out the chat prompt token ids around the audio placeholders and resolves free language text
 * to a supported language name. A language field is split into language and context, and the
 * context fills the system turn. N pad tokens mark where the audio features go. A closing
 * "language X<asr_text>" is added only when the language text names an entry of kLanguages.
 */
#include "asr/Prompt.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include "asr/Tokenizer.h"

namespace talvora::asr {

namespace {

struct LanguageEntry {
    const char* name;
    const char* code;
    // Only Cantonese lacks a second form here.
    const char* altCode; // second short form, or nullptr
};

// Canonical names as the model writes them in its header, with ISO 639 codes.
constexpr LanguageEntry kLanguages[] = {
    {"Chinese", "zh", "zho"},  {"English", "en", "eng"},    {"Cantonese", "yue", nullptr},
    {"Arabic", "ar", "ara"},   {"German", "de", "deu"},     {"French", "fr", "fra"},
    {"Spanish", "es", "spa"},  {"Portuguese", "pt", "por"}, {"Indonesian", "id", "ind"},
    {"Italian", "it", "ita"},  {"Korean", "ko", "kor"},     {"Russian", "ru", "rus"},
    {"Thai", "th", "tha"},     {"Vietnamese", "vi", "vie"}, {"Japanese", "ja", "jpn"},
    {"Turkish", "tr", "tur"},  {"Hindi", "hi", "hin"},      {"Malay", "ms", "msa"},
    {"Dutch", "nl", "nld"},    {"Swedish", "sv", "swe"},    {"Danish", "da", "dan"},
    {"Finnish", "fi", "fin"},  {"Polish", "pl", "pol"},     {"Czech", "cs", "ces"},
    {"Filipino", "fil", "tl"}, {"Persian", "fa", "fas"},    {"Greek", "el", "ell"},
    {"Romanian", "ro", "ron"}, {"Hungarian", "hu", "hun"},  {"Macedonian", "mk", "mkd"},
};

std::string lower(std::string s) {
    // The cast to unsigned char keeps std::tolower defined for bytes above 127.
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string trimmed(const std::string& s) {
    const char* blank = " \t\r\n\f\v";
    const size_t b = s.find_first_not_of(blank);
    // All-blank text gives an empty string, which canonicalLanguage then treats as no language.
    if (b == std::string::npos) return {};
    const size_t e = s.find_last_not_of(blank);
    return s.substr(b, e - b + 1);
}

int32_t requireToken(const Tokenizer& tokenizer, const char* token) {
    auto id = tokenizer.tokenId(token);
    if (!id) throw std::runtime_error(std::string("tokenizer has no ") + token + " token");
    return *id;
}

void append(std::vector<int32_t>& ids, const std::vector<int32_t>& more) {
    ids.insert(ids.end(), more.begin(), more.end());
}

} // namespace

const std::vector<std::string>& supportedLanguages() {
    // The list is built once, on first call, from the names in kLanguages.
    static const std::vector<std::string> names = [] {
        std::vector<std::string> v;
        for (const auto& e : kLanguages) v.emplace_back(e.name);
        return v;
    }();
    return names;
}

std::optional<std::string> canonicalLanguage(const std::string& text) {
    const std::string key = lower(trimmed(text));
    if (key.empty()) return std::nullopt;
    for (const auto& e : kLanguages) {
        // The codes in the table are lowercase, so only the name needs lowering. For example, " EN
        // " becomes "en" and matches English, and "TL" matches Filipino.
        if (key == lower(e.name) || key == e.code || (e.altCode && key == e.altCode)) return std::string(e.name);
    }
    return std::nullopt;
}

PromptOptions splitLanguageField(const std::string& languageField) {
    PromptOptions options;
    const size_t newline = languageField.find('\n');
    if (newline == std::string::npos) {
        // Only the first newline splits the field. For "en\nhotwords a\nb", the language is "en"
        // and the context is "hotwords a\nb".
        options.language = languageField;
    } else {
        options.language = languageField.substr(0, newline);
        options.context = languageField.substr(newline + 1);
    }
    return options;
}

PromptLayout buildPrompt(const Tokenizer& tokenizer, int audioTokens, const std::string& languageField) {
    return buildPrompt(tokenizer, audioTokens, splitLanguageField(languageField));
}

PromptLayout buildPrompt(const Tokenizer& tokenizer, int audioTokens, const PromptOptions& options) {
    if (audioTokens < 0) throw std::invalid_argument("negative audio token count");
    // The required control tokens are looked up before any ids are written, so a missing one
    // throws without returning a partial layout.
    const int32_t imStart = requireToken(tokenizer, "<|im_start|>");
    const int32_t imEnd = requireToken(tokenizer, "<|im_end|>");
    const int32_t audioStart = requireToken(tokenizer, "<|audio_start|>");
    const int32_t audioEnd = requireToken(tokenizer, "<|audio_end|>");
    const int32_t audioPad = requireToken(tokenizer, "<|audio_pad|>");

    PromptLayout layout;
    auto& ids = layout.ids;
    // Outside text is encoded as ordinary text, so a control token spelled inside a scene
    // prompt or a hotword cannot end the system turn early.
    ids.push_back(imStart);
    // An empty context still writes "system\n", so the system turn is always present.
    append(ids, tokenizer.encodeOrdinary("system\n" + options.context));
    ids.push_back(imEnd);
    append(ids, tokenizer.encodeOrdinary("\n"));
    ids.push_back(imStart);
    append(ids, tokenizer.encodeOrdinary("user\n"));
    ids.push_back(audioStart);
    // audioStart points to the first pad, just after the <|audio_start|> id.
    layout.audioStart = static_cast<int>(ids.size());
    layout.audioTokens = audioTokens;
    ids.insert(ids.end(), static_cast<size_t>(audioTokens), audioPad);
    ids.push_back(audioEnd);
    ids.push_back(imEnd);
    append(ids, tokenizer.encodeOrdinary("\n"));
    ids.push_back(imStart);
    append(ids, tokenizer.encodeOrdinary("assistant\n"));

    if (auto language = canonicalLanguage(options.language)) {
        // <asr_text> is needed only when a language is forced. A tokenizer without it can still
        // build unforced prompts.
        const int32_t asrText = requireToken(tokenizer, "<asr_text>");
        append(ids, tokenizer.encodeOrdinary("language " + *language));
        ids.push_back(asrText);
        layout.forcedLanguage = *language;
    }
    return layout;
}

} // namespace talvora::asr
