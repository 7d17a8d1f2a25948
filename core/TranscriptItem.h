#pragma once
// One row of the transcript history as the rest of the application sees it. Items are built by the
// history store on every read; an item's identity is the database row it was read from, so two
// reads of an unchanged row give equal items and a list can tell which of its rows are new.

#include <cstdint>
#include <optional>
#include <string>

namespace talvora {

// Which of a row's texts to show.
enum class HistoryDisplayMode { rewritten, original };

const char* rawValue(HistoryDisplayMode mode); // "rewritten" / "original"

struct TranscriptItem {
    enum class Source { background, push };

    std::int64_t historyId = 0;
    std::string text;
    double timestamp = 0;
    std::optional<double> duration;
    std::optional<std::string> language;
    std::optional<std::string> model;
    std::optional<Source> source;
    std::optional<std::string> rawText;
    std::optional<std::string> rewrittenText;
    std::optional<std::string> translatedZh;
    std::optional<std::string> detectedLanguage;

    // Raw and rewritten texts are both present, non-empty once trimmed, and differ.
    bool hasRewriteVariant() const;
    // The trimmed raw (original) or rewritten text when it has content, else `text` as stored.
    std::string displayText(HistoryDisplayMode mode) const;

    // The item's identity in lists: its database row id.
    std::int64_t id() const { return historyId; }

    static const char* rawValue(Source source); // "background" / "push"
    static std::optional<Source> sourceFromRaw(const std::string& raw);

    // The same row with the same stored values.
    bool operator==(const TranscriptItem&) const = default;
};

} // namespace talvora
