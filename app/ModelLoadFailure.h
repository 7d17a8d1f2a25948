#pragma once
// A model whose files the engine could not load, and will not load as they stand (a file cut short,
// a malformed or unsupported one): what the windows and the hold's refusal tell the user.

#include <string>

namespace talvora {

// Why the model could not be loaded, in plain words, from the engine's description of the failure:
// "its files are damaged or incomplete", "some of its files are missing" or "its files are in a
// format this version cannot read".
std::string modelLoadFailureReason(const std::string& description);

// "<name> could not be loaded: <reason>."
std::string modelLoadFailureSentence(const std::string& displayName, const std::string& description);

} // namespace talvora
