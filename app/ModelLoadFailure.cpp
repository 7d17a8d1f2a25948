/*
 * Turns an engine's load-failure description into a plain-words reason and a sentence naming the
 * model.
 */
#include "app/ModelLoadFailure.h"

#include "base/Utf8Text.h"

namespace talvora {

std::string modelLoadFailureReason(const std::string& description) {
    const std::string lower = text::lowered(description);
    // Matching is on the lowered text, so "Not Found" counts too; "not found" is checked before
    // "unsupported" when both appear.
    if (lower.find("not found") != std::string::npos) return "some of its files are missing";
    if (lower.find("unsupported") != std::string::npos) return "its files are in a format this version cannot read";
    return "its files are damaged or incomplete";
}

std::string modelLoadFailureSentence(const std::string& displayName, const std::string& description) {
    return displayName + " could not be loaded: " + modelLoadFailureReason(description) + ".";
}

} // namespace talvora
