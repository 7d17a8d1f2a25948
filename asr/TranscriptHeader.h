#pragma once
// The model's output starts with "language X<asr_text>" when the prompt did not force a language.
// One routine splits it off for the whole-recording path and the live preview alike.
#include <string>

namespace talvora::asr {

struct ParsedTranscript {
    std::string language; // X of the header; empty without a header or for "language None"
    std::string text;     // everything after "<asr_text>", unchanged
};

ParsedTranscript splitTranscriptHeader(const std::string& rawModelOutput);

// With headerExpected (no language forced), an output that has begun the header but not reached
// "<asr_text>" yet ("lang", "language Eng") gives no text, so a growing preview never shows a half
// header. Anything longer than "language" and one word is taken as text.
ParsedTranscript splitTranscriptHeader(const std::string& rawModelOutput, bool headerExpected);

} // namespace talvora::asr
