/*
 * Applies the numeric rules of the preference table. usable tests a value against a spec's range,
 * and boundedValue turns a value that fails into the nearest bound or the key's default.
 * readBoundedNumber reads a stored value through these rules. It also accepts positive infinity,
 * whether stored or spelled out as text, which PreferencesManager::number drops because it is not
 * finite.
 */
#include "core/PreferenceKeys.h"

#include "core/PreferencesManager.h"

#include <QString>
#include <QVariant>

#include <cmath>
#include <cstring>

namespace talvora {

namespace {

constexpr double inf = std::numeric_limits<double>::infinity();

bool usable(const PrefSpec& s, double v) {
    if (std::isnan(v)) return false;
    // Infinity passes only when the key allows it, it is positive, and the upper bound is itself
    // infinite. acTimeoutMinutes therefore accepts +inf, and holdPrerollSeconds never does.
    if (std::isinf(v)) return s.allowsInfinity && v > 0 && s.hi == inf;
    if (s.loExclusive ? !(v > s.lo) : !(v >= s.lo)) return false;
    return v <= s.hi;
}

} // namespace

std::string voiceActionSwitchKey(const std::string& actionId) { return "voiceAction_" + actionId + "_enabled"; }

double boundedValue(PrefKey key, double value) {
    const PrefSpec& s = prefSpec(key);
    if (usable(s, value)) return value;
    // Clamping example for holdPrerollSeconds (range 0 to 5): 7.5 or +inf becomes 5.0, and -2 or
    // -inf becomes 0.0. Only NaN falls through to the default.
    if (s.outOfRange == OutOfRange::clamp && !std::isnan(value)) {
        if (value > s.hi) return s.hi;
        if (value < s.lo || (s.loExclusive && value <= s.lo)) return s.lo;
    }
    return s.numberDefault;
}

std::optional<double> readBoundedNumber(const PreferencesManager& prefs, PrefKey key) {
    const PrefSpec& s = prefSpec(key);
    // number returns finite values only, so a stored finite number goes through boundedValue. Only
    // values that number refused reach the raw check below.
    if (auto d = prefs.number(s.name)) return boundedValue(key, *d);
    auto raw = prefs.rawValue(s.name);
    if (!raw) return std::nullopt;
    // Stored but not a finite number: infinity where the key allows it, else unusable.
    bool ok = false;
    double v = raw->toDouble(&ok);
    if (!ok) {
        const QString t = raw->toString().trimmed().toLower();
        if (t == "inf" || t == "+inf" || t == "infinity" || t == "+infinity") {
            v = inf;
            ok = true;
        }
    }
    // Text such as "Infinity" for batteryTimeoutMinutes reads as +inf. Any other unreadable value,
    // and infinity where the key does not allow it, gives the key's default.
    if (ok && std::isinf(v) && v > 0 && s.allowsInfinity) return v;
    return s.numberDefault;
}

double boundedNumberOrDefault(const PreferencesManager& prefs, PrefKey key) {
    return readBoundedNumber(prefs, key).value_or(prefSpec(key).numberDefault);
}

std::optional<PrefKey> prefKeyFromName(const std::string& name) {
    // Linear scan over the table, returning the first spec whose name matches.
    for (const auto& s : prefTable) {
        if (name == s.name) return s.key;
    }
    return std::nullopt;
}

} // namespace talvora
