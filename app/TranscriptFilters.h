#pragma once
// The pure tests that decide what is thrown away and what is not retried: filler-only transcripts,
// the background hallucination set, and permanent failures of a model load or download.

#include <set>
#include <string>

namespace talvora {

// Punctuation, white space and line breaks removed, the rest lower-cased (locale-independent).
std::string fillerForm(const std::string& text);
// Empty once reduced, or exactly one of the filler words.
bool isFillerOnlyText(const std::string& text);
const std::set<std::string>& fillerWordSet();
// Texts the speech model tends to produce from noise; matched exactly after trimming.
const std::set<std::string>& backgroundHallucinationSet();
// The description, lower-cased, names a failure that retrying cannot mend.
bool isPermanentErrorText(const std::string& description);

} // namespace talvora
