#include "asr/TranscriptHeader.h"

#include <string_view>

namespace talvora::asr {

namespace {

constexpr std::string_view kMarker = "<asr_text>";
constexpr std::string_view kLanguageWord = "language";

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view trim(std::string_view s) {
    while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
    while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
    return s;
}

bool isHalfHeader(std::string_view head) {
    if (head.substr(0, kLanguageWord.size()) != kLanguageWord) return false;
    std::string_view rest = head.substr(kLanguageWord.size());
    if (rest.empty()) return true;
    if (rest.front() != ' ') return false;
    rest.remove_prefix(1);
    for (char c : rest) {
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (!letter) return false;
    }
    return true;
}

} // namespace

ParsedTranscript splitTranscriptHeader(const std::string& rawModelOutput) {
    return splitTranscriptHeader(rawModelOutput, false);
}

ParsedTranscript splitTranscriptHeader(const std::string& raw, bool headerExpected) {
    ParsedTranscript out;
    const std::string_view all(raw);
    const size_t marker = all.find(kMarker);
    std::string_view head = trim(all.substr(0, marker == std::string_view::npos ? all.size() : marker));
    const bool startsWithLanguage = head.substr(0, kLanguageWord.size()) == kLanguageWord &&
                                    (head.size() == kLanguageWord.size() || isBlank(head[kLanguageWord.size()]));

    if (marker == std::string_view::npos) {
        // No header at all, or one still being written: "language" and at most one name-like word
        // (the header names one language, e.g. "Chinese", or "None").
        if (headerExpected && (isHalfHeader(head) || std::string_view(kLanguageWord).substr(0, head.size()) == head))
            return out;
        out.text = raw;
        return out;
    }

    if (startsWithLanguage) {
        std::string_view name = trim(head.substr(kLanguageWord.size()));
        if (name != "None") out.language = std::string(name);
    } else if (!head.empty()) {
        // A marker without a language header in front: the text before it is not a header,
        // keep the output as it stands.
        out.text = raw;
        return out;
    }
    out.text = std::string(all.substr(marker + kMarker.size()));
    return out;
}

} // namespace talvora::asr
