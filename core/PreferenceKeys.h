#pragma once
// Every preference key of the application in one table: its stored name, type, default and, for
// numbers, the range of usable values. Readers and writers name keys through PrefKey, never as
// spelled-out strings, so a key is written one way everywhere.

#include <cstddef>
#include <iterator>
#include <limits>
#include <optional>
#include <string>

namespace talvora {

class PreferencesManager;

enum class PrefKey {
    // Settings.
    enabled,
    holdToTalkEnabled,
    asrModel,
    holdKeys,
    language,
    hotwords,
    silenceThreshold,
    smartEditTimeoutSeconds,
    holdPrerollSeconds,
    audioDeviceUID,
    smartEditEnabled,
    smartEditBackend,
    groqModel,
    selectedSceneId,
    customScenes,
    voiceActionsEnabled,
    customActions,
    backgroundTranscribeEnabled,
    backgroundVADFilterEnabled,
    backgroundMaxSegmentSeconds,
    acTimeoutMinutes,
    batteryTimeoutMinutes,
    keyboardDevicesEnabled,
    // Kept by other parts.
    hasCompletedOnboarding,
    historyClearedAt,
    microphonePermissionRequested,
    inputMonitoringPermissionRequested,
    // One-time flags.
    didMigrateFromDictova,
    didMigrateAPIKeyToKeychain,
    didMigrateToGroqOnly,
    // Legacy keys: taken over or removed at start.
    holdModel,
    listenModel,
    holdKey,
    audioDeviceIndex,
    openrouterAPIKey,
    smartEditUserPrompt,
    smartEditTheme,
    ollamaHost,
    ollamaModelName,
    openrouterModelName,
    count
};

enum class PrefType { boolean, number, text, data };

// What a number outside its range becomes.
enum class OutOfRange {
    useDefault, // the value is unusable: the default applies
    clamp,      // the nearest bound applies
};

struct PrefSpec {
    PrefKey key;
    const char* name;
    PrefType type;
    bool boolDefault = false;
    double numberDefault = 0;
    const char* textDefault = "";
    // Usable numbers: lo <= v <= hi (with loExclusive: lo < v). Infinity only when allowed.
    double lo = -std::numeric_limits<double>::infinity();
    double hi = std::numeric_limits<double>::infinity();
    bool loExclusive = false;
    bool allowsInfinity = false;
    OutOfRange outOfRange = OutOfRange::useDefault;
};

namespace pref_detail {
constexpr double inf = std::numeric_limits<double>::infinity();
constexpr PrefSpec flag(PrefKey k, const char* name, bool def) {
    PrefSpec s{k, name, PrefType::boolean};
    s.boolDefault = def;
    return s;
}
constexpr PrefSpec text(PrefKey k, const char* name, const char* def = "") {
    PrefSpec s{k, name, PrefType::text};
    s.textDefault = def;
    return s;
}
constexpr PrefSpec data(PrefKey k, const char* name) { return PrefSpec{k, name, PrefType::data}; }
constexpr PrefSpec number(PrefKey k, const char* name, double def, double lo, double hi, bool loExclusive = false,
                          bool allowsInfinity = false, OutOfRange out = OutOfRange::useDefault) {
    PrefSpec s{k, name, PrefType::number};
    s.numberDefault = def;
    s.lo = lo;
    s.hi = hi;
    s.loExclusive = loExclusive;
    s.allowsInfinity = allowsInfinity;
    s.outOfRange = out;
    return s;
}
} // namespace pref_detail

// The table, in the order of PrefKey.
inline constexpr PrefSpec prefTable[] = {
    pref_detail::flag(PrefKey::enabled, "enabled", true),
    pref_detail::flag(PrefKey::holdToTalkEnabled, "holdToTalkEnabled", true),
    pref_detail::text(PrefKey::asrModel, "asrModel", "0.6B-8bit"),
    pref_detail::data(PrefKey::holdKeys, "holdKeys"),
    pref_detail::text(PrefKey::language, "language", "auto"),
    pref_detail::text(PrefKey::hotwords, "hotwords"),
    // An input level: above 0, at most full scale.
    pref_detail::number(PrefKey::silenceThreshold, "silenceThreshold", 0.015, 0.0, 1.0, /*loExclusive=*/true),
    pref_detail::number(PrefKey::smartEditTimeoutSeconds, "smartEditTimeoutSeconds", 8.0, 0.0, 120.0, true),
    pref_detail::number(PrefKey::holdPrerollSeconds, "holdPrerollSeconds", 1.0, 0.0, 5.0, false, false,
                        OutOfRange::clamp),
    pref_detail::text(PrefKey::audioDeviceUID, "audioDeviceUID"),
    pref_detail::flag(PrefKey::smartEditEnabled, "smartEditEnabled", false),
    pref_detail::text(PrefKey::smartEditBackend, "smartEditBackend", "local"),
    pref_detail::text(PrefKey::groqModel, "groqModel", "qwen/qwen3-32b"),
    pref_detail::text(PrefKey::selectedSceneId, "selectedSceneId", "clean"),
    pref_detail::data(PrefKey::customScenes, "customScenes"),
    pref_detail::flag(PrefKey::voiceActionsEnabled, "voiceActionsEnabled", true),
    pref_detail::data(PrefKey::customActions, "customActions"),
    pref_detail::flag(PrefKey::backgroundTranscribeEnabled, "backgroundTranscribeEnabled", false),
    pref_detail::flag(PrefKey::backgroundVADFilterEnabled, "backgroundVADFilterEnabled", true),
    // The background segment buffer grows to this length: bounded, never below the shortest segment.
    pref_detail::number(PrefKey::backgroundMaxSegmentSeconds, "backgroundMaxSegmentSeconds", 15.0, 0.8, 120.0),
    // Idle minutes; unlimited is stored as positive infinity.
    pref_detail::number(PrefKey::acTimeoutMinutes, "acTimeoutMinutes", pref_detail::inf, 0.0, pref_detail::inf, false,
                        /*allowsInfinity=*/true),
    pref_detail::number(PrefKey::batteryTimeoutMinutes, "batteryTimeoutMinutes", 0.0, 0.0, pref_detail::inf, false,
                        /*allowsInfinity=*/true),
    // Read the keyboard devices (evdev) for the hold key in a Wayland session: the user's own choice.
    pref_detail::flag(PrefKey::keyboardDevicesEnabled, "keyboardDevicesEnabled", false),
    pref_detail::flag(PrefKey::hasCompletedOnboarding, "hasCompletedOnboarding", false),
    pref_detail::number(PrefKey::historyClearedAt, "historyClearedAt", 0.0, 0.0, pref_detail::inf, true),
    pref_detail::flag(PrefKey::microphonePermissionRequested, "microphonePermissionRequested", false),
    pref_detail::flag(PrefKey::inputMonitoringPermissionRequested, "inputMonitoringPermissionRequested", false),
    pref_detail::flag(PrefKey::didMigrateFromDictova, "didMigrateFromDictova", false),
    pref_detail::flag(PrefKey::didMigrateAPIKeyToKeychain, "didMigrateAPIKeyToKeychain", false),
    pref_detail::flag(PrefKey::didMigrateToGroqOnly, "didMigrateToGroqOnly", false),
    pref_detail::text(PrefKey::holdModel, "holdModel"),
    pref_detail::text(PrefKey::listenModel, "listenModel"),
    pref_detail::text(PrefKey::holdKey, "holdKey"),
    pref_detail::number(PrefKey::audioDeviceIndex, "audioDeviceIndex", 0.0, 0.0, pref_detail::inf),
    pref_detail::text(PrefKey::openrouterAPIKey, "openrouterAPIKey"),
    pref_detail::text(PrefKey::smartEditUserPrompt, "smartEditUserPrompt"),
    pref_detail::text(PrefKey::smartEditTheme, "smartEditTheme"),
    pref_detail::text(PrefKey::ollamaHost, "ollamaHost"),
    pref_detail::text(PrefKey::ollamaModelName, "ollamaModelName"),
    pref_detail::text(PrefKey::openrouterModelName, "openrouterModelName"),
};

constexpr bool prefTableInOrder() {
    if (std::size(prefTable) != static_cast<size_t>(PrefKey::count)) return false;
    for (size_t i = 0; i < std::size(prefTable); ++i) {
        if (static_cast<size_t>(prefTable[i].key) != i) return false;
    }
    return true;
}
static_assert(prefTableInOrder(), "the preference table must list every key in the order of PrefKey");

constexpr const PrefSpec& prefSpec(PrefKey key) { return prefTable[static_cast<size_t>(key)]; }
// The stored name, e.g. "holdToTalkEnabled".
constexpr const char* prefName(PrefKey key) { return prefSpec(key).name; }

// The switch of one voice action: "voiceAction_" + id + "_enabled".
std::string voiceActionSwitchKey(const std::string& actionId);

// A stored number read through the key's range: none when absent; the default when stored but
// unusable (not a number, infinite where that is not allowed, outside the range); the nearest bound
// for keys that clamp. Positive infinity reads as such where the key allows it.
std::optional<double> readBoundedNumber(const PreferencesManager& prefs, PrefKey key);
// The same with the key's default when absent.
double boundedNumberOrDefault(const PreferencesManager& prefs, PrefKey key);
// Applies the key's range to a value about to be used or stored.
double boundedValue(PrefKey key, double value);

// Whether the key's name appears in the table (for the legacy copy and tests).
std::optional<PrefKey> prefKeyFromName(const std::string& name);

} // namespace talvora
