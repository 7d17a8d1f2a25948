#pragma once
// Small value types the controller publishes and the windows read.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace talvora {

enum class ASRLanguage { auto_, zh, en };

constexpr std::array<ASRLanguage, 3> allASRLanguages = {ASRLanguage::auto_, ASRLanguage::zh, ASRLanguage::en};
const char* rawValue(ASRLanguage language); // "auto", "zh", "en"
// Exact, case-sensitive match of a raw value; anything else gives none.
std::optional<ASRLanguage> asrLanguageFromRaw(const std::string& raw);

enum class EngineState { idle, loading, ready, error };
const char* rawValue(EngineState state);
std::optional<EngineState> engineStateFromRaw(const std::string& raw);

struct ASRModelOption {
    std::string key;
    std::string repoId;
    std::string size;
    std::string precision;
    std::string displayName;
    std::int64_t estimatedSizeBytes = 0;
    std::string estimatedSizeLabel;

    const std::string& id() const { return key; }
    bool operator==(const ASRModelOption&) const = default;
};

struct ModelAvailability {
    bool localCached = false;
    std::int64_t cachedSizeBytes = 0;
    std::string cachedSizeLabel;
    std::int64_t estimatedSizeBytes = 0;
    std::string estimatedSizeLabel;
    bool downloadingActive = false;
    std::string downloadingPhase = "idle";

    bool operator==(const ModelAvailability&) const = default;
};

struct AudioDevice {
    std::uint32_t deviceID = 0; // the sound server's source index, valid for this run only
    std::string uid;            // the source name, stable across runs
    std::string name;
    bool isDefault = false;

    const std::string& id() const { return uid; }
    bool operator==(const AudioDevice&) const = default;
};

struct DownloadTask {
    std::string model;
    std::string phase;
    std::string source;
    double progress = 0;
    double downloaded = 0;
    double total = 0;
    std::string desc;
    std::optional<std::string> error;
    bool active = true;
    double updatedAt = 0;

    // model + "-" + updatedAt in its shortest round-tripping decimal form.
    std::string id() const;
    bool operator==(const DownloadTask&) const = default;
};

// The shortest decimal text that reads back as the same double.
std::string shortestDecimal(double value);

// The notification that asks for the setup window.
inline constexpr const char* talvoraOpenOnboarding = "talvoraOpenOnboarding";

std::size_t hashValue(const ASRModelOption& v);
std::size_t hashValue(const ModelAvailability& v);
std::size_t hashValue(const AudioDevice& v);
std::size_t hashValue(const DownloadTask& v);

} // namespace talvora

template <>
struct std::hash<talvora::ASRModelOption> {
    std::size_t operator()(const talvora::ASRModelOption& v) const { return talvora::hashValue(v); }
};
template <>
struct std::hash<talvora::ModelAvailability> {
    std::size_t operator()(const talvora::ModelAvailability& v) const { return talvora::hashValue(v); }
};
template <>
struct std::hash<talvora::AudioDevice> {
    std::size_t operator()(const talvora::AudioDevice& v) const { return talvora::hashValue(v); }
};
template <>
struct std::hash<talvora::DownloadTask> {
    std::size_t operator()(const talvora::DownloadTask& v) const { return talvora::hashValue(v); }
};
