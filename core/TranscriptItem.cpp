/*
 * Converts history display modes and item sources to and from their stored text, and chooses which
 * of an item's texts to show. hasRewriteVariant and displayText both judge the optional texts by
 * their trimmed content.
 */
#include "core/TranscriptItem.h"

#include "base/Utf8Text.h"

namespace talvora {

const char* rawValue(HistoryDisplayMode mode) {
    // Every mode other than original maps to "rewritten".
    return mode == HistoryDisplayMode::original ? "original" : "rewritten";
}

bool TranscriptItem::hasRewriteVariant() const {
    // Texts that differ only in surrounding white space count as the same.
    if (!rawText || !rewrittenText) return false;
    const std::string raw = text::trimmed(*rawText);
    const std::string rewritten = text::trimmed(*rewrittenText);
    return !raw.empty() && !rewritten.empty() && raw != rewritten;
}

std::string TranscriptItem::displayText(HistoryDisplayMode mode) const {
    const auto& chosen = mode == HistoryDisplayMode::original ? rawText : rewrittenText;
    if (chosen) {
        std::string trimmed = text::trimmed(*chosen);
        if (!trimmed.empty()) return trimmed;
    }
    // The fallback is returned as stored and is not trimmed.
    return text;
}

const char* TranscriptItem::rawValue(Source source) { return source == Source::background ? "background" : "push"; }

// This is the exact, case-sensitive inverse of rawValue(Source).
std::optional<TranscriptItem::Source> TranscriptItem::sourceFromRaw(const std::string& raw) {
    if (raw == "background") return Source::background;
    if (raw == "push") return Source::push;
    return std::nullopt;
}

} // namespace talvora
