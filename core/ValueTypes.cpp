/*
 * Converts the language and engine enums to and from their raw text, builds a download task's id,
 * and hashes the value types. Each hashValue mixes the same fields that the type's defaulted
 * operator== compares, in a fixed order, so equal values hash equal. The std::hash specialisations
 * in the header forward to these functions.
 */
#include "core/ValueTypes.h"

#include <charconv>
#include <cmath>

namespace talvora {

const char* rawValue(ASRLanguage language) {
    switch (language) {
    case ASRLanguage::auto_: return "auto";
    case ASRLanguage::zh: return "zh";
    case ASRLanguage::en: return "en";
    }
    // Reached only for a value outside the enumerators.
    return "auto";
}

std::optional<ASRLanguage> asrLanguageFromRaw(const std::string& raw) {
    // The loop tries the values in allASRLanguages order; only the exact raw text matches.
    for (auto l : allASRLanguages)
        if (raw == rawValue(l)) return l;
    return std::nullopt;
}

const char* rawValue(EngineState state) {
    switch (state) {
    case EngineState::idle: return "idle";
    case EngineState::loading: return "loading";
    case EngineState::ready: return "ready";
    case EngineState::error: return "error";
    }
    return "idle";
}

std::optional<EngineState> engineStateFromRaw(const std::string& raw) {
    for (auto s : {EngineState::idle, EngineState::loading, EngineState::ready, EngineState::error})
        if (raw == rawValue(s)) return s;
    return std::nullopt;
}

std::string shortestDecimal(double value) {
    char buf[64];
    // Without a format argument, to_chars writes the shortest text that reads back to the same
    // double; for example 0.1 gives "0.1" and 1e21 gives "1e+21". 64 bytes is enough for any
    // double.
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
    if (ec != std::errc()) return "0";
    return std::string(buf, end);
}

// For example, model "base" with updatedAt 12.5 gives "base-12.5"; a task updated at another time
// gets another id.
std::string DownloadTask::id() const { return model + "-" + shortestDecimal(updatedAt); }

namespace {
template <class T>
void mix(std::size_t& seed, const T& v) {
    // Each step folds the new field's hash into the seed with shifts, so the order of the calls
    // changes the result.
    seed ^= std::hash<T>{}(v) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
}
} // namespace

std::size_t hashValue(const ASRModelOption& v) {
    std::size_t h = 0;
    mix(h, v.key);
    mix(h, v.repoId);
    mix(h, v.size);
    mix(h, v.precision);
    mix(h, v.displayName);
    mix(h, v.estimatedSizeBytes);
    mix(h, v.estimatedSizeLabel);
    return h;
}

std::size_t hashValue(const ModelAvailability& v) {
    std::size_t h = 0;
    mix(h, v.localCached);
    mix(h, v.cachedSizeBytes);
    mix(h, v.cachedSizeLabel);
    mix(h, v.estimatedSizeBytes);
    mix(h, v.estimatedSizeLabel);
    mix(h, v.downloadingActive);
    mix(h, v.downloadingPhase);
    return h;
}

std::size_t hashValue(const AudioDevice& v) {
    std::size_t h = 0;
    mix(h, v.deviceID);
    mix(h, v.uid);
    mix(h, v.name);
    mix(h, v.isDefault);
    return h;
}

std::size_t hashValue(const DownloadTask& v) {
    std::size_t h = 0;
    mix(h, v.model);
    mix(h, v.phase);
    mix(h, v.source);
    mix(h, v.progress);
    mix(h, v.downloaded);
    mix(h, v.total);
    mix(h, v.desc);
    // The presence flag is mixed separately, so no error and an empty error string hash
    // differently, just as they compare unequal.
    mix(h, v.error.has_value());
    if (v.error) mix(h, *v.error);
    mix(h, v.active);
    mix(h, v.updatedAt);
    return h;
}

} // namespace talvora
