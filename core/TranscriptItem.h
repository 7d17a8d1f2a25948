#pragma once
// One row of the transcript history as the rest of the application sees it. Items are built by the
// history store on every read; `id` is fresh each time, `historyId` is the stable database row id.

#include <QUuid>
#include <cstdint>
#include <optional>
#include <string>

namespace talvora {

// Which of a row's texts to show.
enum class HistoryDisplayMode { rewritten, original };

const char* rawValue(HistoryDisplayMode mode); // "rewritten" / "original"

struct TranscriptItem {
    enum class Source { background, push };

    QUuid id = QUuid::createUuid();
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

    static const char* rawValue(Source source); // "background" / "push"
    static std::optional<Source> sourceFromRaw(const std::string& raw);

    bool operator==(const TranscriptItem&) const = default;
};

} // namespace talvora
