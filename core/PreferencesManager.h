#pragma once
// Typed access to the user's preferences: one INI file per preferences domain in $XDG_CONFIG_HOME.
// An absent key reads as no value, distinct from every stored value, so readers keep their defaults.
// The files hold scene and action commands: they are the user's alone (0600; a folder made for them
// is 0700), and a configuration folder that belongs to another user, or that others may write into
// (where they could put a file of their own in place of ours), is neither read nor written.
// Also the one-time migrations (the earlier product's settings, the API key into the keychain) and
// the splitting of hotword lists.

#include "core/PreferenceKeys.h"
#include "core/UserFolders.h"

#include <QByteArray>
#include <QString>
#include <QVariant>

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

class QSettings;

namespace talvora {

class PreferencesManager {
public:
    static constexpr const char* standardDomain = "com.brennic.talvora";
    static constexpr const char* legacyDomain = "com.brennic.dictova";
    static constexpr const char* didMigrateFromDictovaKey = prefName(PrefKey::didMigrateFromDictova);
    static constexpr const char* didMigrateAPIKeyKey = prefName(PrefKey::didMigrateAPIKeyToKeychain);

    // The standard preferences.
    PreferencesManager();
    // The preferences of another domain (the earlier product's, tests).
    explicit PreferencesManager(const std::string& domain);
    ~PreferencesManager();

    // $XDG_CONFIG_HOME/<domain>.ini (else ~/.config/<domain>.ini); empty when that folder is refused
    // (see UserFolders.h), and then nothing is read and every save fails.
    static std::string fileForDomain(const std::string& domain);
    // The folder of the preferences files, checked for owner and writers.
    static UserFolder folder();
    const std::string& filePath() const { return path_; }
    // The file exists but cannot be read as preferences.
    bool isUnreadable() const;

    bool contains(const std::string& key) const;
    // None when absent or not readable as a Boolean ("true"/"false", "yes"/"no", numbers).
    std::optional<bool> boolean(const std::string& key) const;
    // None when absent, not a number, or not finite.
    std::optional<double> number(const std::string& key) const;
    // A stored number clamped into [lo, hi]; none when absent or unreadable.
    std::optional<double> clampedNumber(const std::string& key, double lo, double hi) const;
    std::optional<std::string> string(const std::string& key) const;
    // None when absent or not stored as data.
    std::optional<QByteArray> data(const std::string& key) const;
    // A data (or text) value parsed as JSON; none when absent or unreadable JSON.
    std::optional<nlohmann::json> json(const std::string& key) const;

    // Stores a value, replacing what was there; each write reaches the file at once. False when the
    // file could not be written.
    bool save(const std::string& key, bool value);
    bool save(const std::string& key, double value);
    bool save(const std::string& key, int value) { return save(key, static_cast<double>(value)); }
    bool save(const std::string& key, const std::string& value);
    bool save(const std::string& key, const char* value) { return save(key, std::string(value)); }
    bool save(const std::string& key, const QByteArray& value);
    template <class T>
    bool save(const std::string& key, const std::optional<T>& value) {
        return value ? save(key, *value) : remove(key);
    }
    bool remove(const std::string& key);

    // Hears the end of every save and removal: none when it reached the file, else why it did not
    // (the value then lasts only as long as this object).
    using SaveEnded = std::function<void(const std::optional<std::string>& failure)>;
    void onSaveEnded(SaveEnded handler) { saveEnded_ = std::move(handler); }

    // The stored value as it is (the migrations copy values unchanged).
    std::optional<QVariant> rawValue(const std::string& key) const;
    bool saveRaw(const std::string& key, const QVariant& value);

    // Once per account: copies the earlier product's settings, then moves the API key. With
    // keyInBackground the move runs on the keychain's worker (a locked keyring waits there for the
    // user at its unlock prompt), ahead of every keychain call asked after this one.
    static void migrateIfNeeded(bool keyInBackground = false);
    static void migrateIfNeeded(PreferencesManager& current, PreferencesManager& legacy);
    // Once: moves "openrouterAPIKey" (from these preferences, else from the earlier product's) into
    // the keychain. Only after the keychain gives the same key back is it removed from both files
    // and the flag set; otherwise nothing is written and the move is tried at a later start. A key
    // is never written into a preferences file here.
    static void migrateAPIKeyToKeychain(PreferencesManager& current, PreferencesManager& legacy);

    // Splits at ",", "，", ";", "；" and line feeds, trims, drops empties and case-insensitive repeats.
    static std::vector<std::string> parseHotwords(const std::string& text);

    // The 24 keys copied from the earlier product, in order.
    static const std::vector<std::string>& legacyKeys();

private:
    struct AtFile {};
    // The preferences in this file (empty: none), for work on another thread than the one that
    // found the file.
    PreferencesManager(AtFile, std::string path);
    static void copyEarlierSettingsIfNeeded(PreferencesManager& current, const PreferencesManager& legacy);
    bool commit();

    // Why the last write did not reach the file.
    std::string writeFailure() const;

    std::string path_;
    std::unique_ptr<QSettings> settings_;
    SaveEnded saveEnded_;
    bool lastWriteFailed_ = false;
};

} // namespace talvora
