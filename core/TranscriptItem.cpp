#include "core/TranscriptItem.h"

#include <QString>

namespace talvora {

const char* rawValue(HistoryDisplayMode mode) {
    return mode == HistoryDisplayMode::original ? "original" : "rewritten";
}

std::string trimmedWhitespace(const std::string& text) {
    // QString::trimmed removes every Unicode white-space character (line breaks included).
    return QString::fromStdString(text).trimmed().toStdString();
}

bool TranscriptItem::hasRewriteVariant() const {
    if (!rawText || !rewrittenText)
        return false;
    const std::string raw = trimmedWhitespace(*rawText);
    const std::string rewritten = trimmedWhitespace(*rewrittenText);
    return !raw.empty() && !rewritten.empty() && raw != rewritten;
}

std::string TranscriptItem::displayText(HistoryDisplayMode mode) const {
    const auto& chosen = mode == HistoryDisplayMode::original ? rawText : rewrittenText;
    if (chosen) {
        std::string trimmed = trimmedWhitespace(*chosen);
        if (!trimmed.empty())
            return trimmed;
    }
    return text;
}

const char* TranscriptItem::rawValue(Source source) {
    return source == Source::background ? "background" : "push";
}

std::optional<TranscriptItem::Source> TranscriptItem::sourceFromRaw(const std::string& raw) {
    if (raw == "background")
        return Source::background;
    if (raw == "push")
        return Source::push;
    return std::nullopt;
}

} // namespace talvora
