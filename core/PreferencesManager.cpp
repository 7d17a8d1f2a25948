/*
 * Reads and writes one INI preferences file through QSettings, with typed getters that turn
 * whatever the file holds into an optional value. Every save or removal ends in commit. commit
 * creates a private file if needed, syncs, reports the outcome to the saveEnded_ handler, and
 * after a failure starts the next write from a fresh store. The public constructors find the file
 * through folder(). A refused folder leaves settings_ null, so every read gives none and every
 * write fails. The static migrations copy the earlier product's keys once and move the API key
 * into the keychain, either inline or on the keychain's worker.
 */
#include "core/PreferencesManager.h"

#include "core/AppLogger.h"
#include "core/KeychainHelper.h"
#include "core/PrivateFiles.h"
#include "core/UserFolders.h"

#include <QSet>
#include <QSettings>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <sys/statvfs.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace talvora {

namespace {

QString qkey(const std::string& key) { return QString::fromStdString(key); }

} // namespace

UserFolder PreferencesManager::folder() {
    // Scene and action commands are read from here and run: a folder others may write into is
    // refused as another user's is.
    return findUserFolder(UserFolderKind::config, {}, FolderCheck::ownerWrites);
}

std::string PreferencesManager::fileForDomain(const std::string& domain) {
    const UserFolder found = folder();
    if (!found) return {};
    // For example, the domain "com.brennic.talvora" gives <folder>/com.brennic.talvora.ini. A
    // refused folder gives the empty path that the AtFile constructor treats as no store.
    return (found.path / (domain + ".ini")).string();
}

PreferencesManager::PreferencesManager() : PreferencesManager(standardDomain) {}

PreferencesManager::PreferencesManager(const std::string& domain) : PreferencesManager(AtFile{}, fileForDomain(domain)) {
    // Neither read nor written: preferences planted there could hold commands that would run.
    if (path_.empty()) sayFolderRefusal("preferences: " + folder().refusal);
}

PreferencesManager::PreferencesManager(AtFile, std::string path) : path_(std::move(path)) {
    // With no path, settings_ stays null. Every reader checks it and returns none, and every
    // writer returns false.
    if (path_.empty()) return;
    // The file holds scene and action commands (and, from older versions, an API key).
    restrictToOwner(path_);
    settings_ = std::make_unique<QSettings>(QString::fromStdString(path_), QSettings::IniFormat);
}

PreferencesManager::~PreferencesManager() = default;

// Only a file that QSettings could not parse counts as unreadable. A missing file or a refused
// folder does not.
bool PreferencesManager::isUnreadable() const { return settings_ && settings_->status() == QSettings::FormatError; }

bool PreferencesManager::contains(const std::string& key) const {
    return settings_ && settings_->contains(qkey(key));
}

std::optional<QVariant> PreferencesManager::rawValue(const std::string& key) const {
    // After contains succeeds, settings_ is non-null, and an absent key stays distinct from any
    // stored value.
    if (!contains(key)) return std::nullopt;
    return settings_->value(qkey(key));
}

std::optional<bool> PreferencesManager::boolean(const std::string& key) const {
    auto v = rawValue(key);
    if (!v) return std::nullopt;
    // Values still held in a typed form are judged directly: 2.5 or 1 reads as true, and 0 as
    // false.
    if (v->typeId() == QMetaType::Bool) return v->toBool();
    if (v->typeId() == QMetaType::Double || v->typeId() == QMetaType::Int || v->typeId() == QMetaType::LongLong)
        return v->toDouble() != 0.0;
    // Read back from the file every value is text.
    const QString text = v->toString().trimmed().toLower();
    if (text == "true" || text == "yes") return true;
    if (text == "false" || text == "no") return false;
    bool ok = false;
    double d = text.toDouble(&ok);
    // For example, "0.0" reads as false, "3" as true, and "inf" or unparsable text as none.
    if (ok && std::isfinite(d)) return d != 0.0;
    return std::nullopt;
}

std::optional<double> PreferencesManager::number(const std::string& key) const {
    auto v = rawValue(key);
    if (!v) return std::nullopt;
    double d = 0;
    // A Boolean reads as 1 or 0, and so does the text "yes"/"no", so a flag stored this way can
    // still be read as a number.
    if (v->typeId() == QMetaType::Bool) {
        d = v->toBool() ? 1.0 : 0.0;
    } else if (v->typeId() == QMetaType::Double || v->typeId() == QMetaType::Int ||
               v->typeId() == QMetaType::LongLong) {
        d = v->toDouble();
    } else {
        const QString text = v->toString().trimmed();
        bool ok = false;
        d = text.toDouble(&ok);
        if (!ok) {
            const QString lower = text.toLower();
            if (lower == "true" || lower == "yes")
                d = 1.0;
            else if (lower == "false" || lower == "no")
                d = 0.0;
            else
                return std::nullopt;
        }
    }
    // Infinity is dropped here. readBoundedNumber therefore looks at the raw value itself for keys
    // that allow infinity.
    if (!std::isfinite(d)) return std::nullopt;
    return d;
}

std::optional<double> PreferencesManager::clampedNumber(const std::string& key, double lo, double hi) const {
    auto d = number(key);
    if (!d) return std::nullopt;
    // NaN and infinity never reach this clamp, because number has already refused them.
    return std::clamp(*d, lo, hi);
}

std::optional<std::string> PreferencesManager::string(const std::string& key) const {
    auto v = rawValue(key);
    // Lists and byte arrays are refused as text, even where QVariant could convert them to a
    // string.
    if (!v || !v->canConvert<QString>() || v->typeId() == QMetaType::QVariantList ||
        v->typeId() == QMetaType::QStringList)
        return std::nullopt;
    if (v->typeId() == QMetaType::QByteArray) return std::nullopt; // data is not text
    return v->toString().toStdString();
}

std::optional<QByteArray> PreferencesManager::data(const std::string& key) const {
    auto v = rawValue(key);
    // Only a value held as QByteArray counts here; text is not converted to data.
    if (!v || v->typeId() != QMetaType::QByteArray) return std::nullopt;
    return v->toByteArray();
}

std::optional<nlohmann::json> PreferencesManager::json(const std::string& key) const {
    std::string text;
    // Data is tried before text. Parsing without exceptions turns malformed JSON into none rather
    // than a throw.
    if (auto d = data(key))
        text = d->toStdString();
    else if (auto s = string(key))
        text = *s;
    else
        return std::nullopt;
    auto parsed = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (parsed.is_discarded()) return std::nullopt;
    return parsed;
}

bool PreferencesManager::commit() {
    bool stored = false;
    if (settings_) {
        // A file made here is private from its first byte (the rewrite keeps an existing file's mode).
        const fs::path file(path_);
        std::error_code ec;
        // The folder and file are created only when the file does not exist yet. If the folder
        // cannot be made, sync still runs, and the status below reports the failure.
        if (!fs::exists(file, ec) && createPrivateFolder(file.parent_path(), false)) createPrivateFile(file);
        if (lastWriteFailed_) {
            // The store keeps its first error for good. A fresh one over the same file shares the
            // values not yet written, and tells whether this write gets through.
            auto fresh = std::make_unique<QSettings>(QString::fromStdString(path_), QSettings::IniFormat);
            settings_ = std::move(fresh);
        }
        settings_->sync();
        restrictToOwner(file);
        stored = settings_->status() == QSettings::NoError;
        // lastWriteFailed_ decides whether the next commit replaces the store with a fresh one
        // first.
        lastWriteFailed_ = !stored;
    }
    // The handler hears every commit, including migration writes: none on success, otherwise the
    // reason from writeFailure.
    if (saveEnded_) saveEnded_(stored ? std::nullopt : std::optional<std::string>(writeFailure()));
    return stored;
}

std::string PreferencesManager::writeFailure() const {
    if (!settings_) return "the preferences folder was refused (" + folder().refusal + ")";
    // The settings store says only that the write failed: look for the reason.
    const fs::path file(path_);
    const fs::path parent = file.parent_path();
    std::error_code ec;
    // The checks run from folder to file to disk, and the first one that explains the failure
    // wins. The errno left by access supplies the message text, such as permission denied.
    const auto status = fs::status(parent, ec);
    if (!fs::exists(status)) return parent.string() + " cannot be made";
    if (!fs::is_directory(status)) return parent.string() + " is not a folder";
    if (::access(parent.c_str(), W_OK) != 0) return parent.string() + ": " + std::strerror(errno);
    if (fs::exists(file, ec) && ::access(file.c_str(), W_OK) != 0) return path_ + ": " + std::strerror(errno);
    struct statvfs disk {};
    // f_bavail counts the blocks free to unprivileged users, so zero is reported as a full disk.
    if (::statvfs(parent.c_str(), &disk) == 0 && disk.f_bavail == 0)
        return parent.string() + ": " + std::strerror(ENOSPC);
    return path_ + " could not be written";
}

bool PreferencesManager::saveRaw(const std::string& key, const QVariant& value) {
    // The value is set in memory and committed at once, so every save costs a full file write.
    if (!settings_) return false;
    settings_->setValue(qkey(key), value);
    return commit();
}

bool PreferencesManager::save(const std::string& key, bool value) { return saveRaw(key, QVariant(value)); }
bool PreferencesManager::save(const std::string& key, double value) { return saveRaw(key, QVariant(value)); }
bool PreferencesManager::save(const std::string& key, const std::string& value) {
    return saveRaw(key, QVariant(QString::fromStdString(value)));
}
bool PreferencesManager::save(const std::string& key, const QByteArray& value) { return saveRaw(key, QVariant(value)); }

bool PreferencesManager::remove(const std::string& key) {
    if (!settings_) return false;
    settings_->remove(qkey(key));
    return commit();
}

const std::vector<std::string>& PreferencesManager::legacyKeys() {
    using K = PrefKey;
    // Built once, on the first call, from the table's names, so these keys are spelled the same
    // way as everywhere else. A function-local static is initialised once, even when several
    // threads call.
    static const std::vector<std::string> keys = [] {
        std::vector<std::string> names;
        for (K k : {K::enabled,
                    K::holdToTalkEnabled,
                    K::listenModel,
                    K::holdModel,
                    K::asrModel,
                    K::holdKey,
                    K::holdKeys,
                    K::language,
                    K::hotwords,
                    K::silenceThreshold,
                    K::smartEditUserPrompt,
                    K::smartEditTimeoutSeconds,
                    K::holdPrerollSeconds,
                    K::audioDeviceIndex,
                    K::audioDeviceUID,
                    K::smartEditEnabled,
                    K::smartEditBackend,
                    K::smartEditTheme,
                    K::ollamaHost,
                    K::ollamaModelName,
                    K::openrouterAPIKey,
                    K::openrouterModelName,
                    K::historyClearedAt,
                    K::hasCompletedOnboarding})
            names.push_back(prefName(k));
        return names;
    }();
    return keys;
}

void PreferencesManager::migrateIfNeeded(bool keyInBackground) {
    {
        PreferencesManager current;
        PreferencesManager legacy(legacyDomain);
        if (!keyInBackground) {
            migrateIfNeeded(current, legacy);
            return;
        }
        copyEarlierSettingsIfNeeded(current, legacy);
    }
    // The files are found here, where the environment is read; the worker only opens them.
    KeychainHelper::runInBackground([currentFile = fileForDomain(standardDomain), legacyFile = fileForDomain(legacyDomain)] {
        PreferencesManager current(AtFile{}, currentFile);
        PreferencesManager legacy(AtFile{}, legacyFile);
        migrateAPIKeyToKeychain(current, legacy);
    });
}

void PreferencesManager::migrateIfNeeded(PreferencesManager& current, PreferencesManager& legacy) {
    copyEarlierSettingsIfNeeded(current, legacy);
    migrateAPIKeyToKeychain(current, legacy);
}

void PreferencesManager::copyEarlierSettingsIfNeeded(PreferencesManager& current, const PreferencesManager& legacy) {
    // The flag is checked in current only. A refused folder (no settings_) skips the copy without
    // marking it done.
    if (!current.contains(didMigrateFromDictovaKey) && current.settings_) {
        // An unreadable earlier file counts as empty; the copy is not tried again. The API key is not
        // copied: it goes from the earlier file straight into the keychain.
        const std::string apiKey = prefName(PrefKey::openrouterAPIKey);
        if (!legacy.isUnreadable()) {
            for (const auto& key : legacyKeys()) {
                if (key == apiKey) continue;
                // Each key present in the earlier file is copied as its raw QVariant, overwriting
                // what current holds. Keys absent there are left as they are.
                if (auto v = legacy.rawValue(key)) current.settings_->setValue(qkey(key), *v);
            }
        }
        // The flag is set even when nothing was copied. A single commit writes the copied values
        // and the flag together.
        current.settings_->setValue(didMigrateFromDictovaKey, true);
        current.commit();
    }
}

void PreferencesManager::migrateAPIKeyToKeychain(PreferencesManager& current, PreferencesManager& legacy) {
    const char* account = prefName(PrefKey::openrouterAPIKey);
    auto nonEmpty = [account](const PreferencesManager& p) {
        auto key = p.string(account);
        return key && !key->empty() ? key : std::nullopt;
    };
    // An earlier file that cannot be parsed counts as holding no key.
    const auto legacyKey = legacy.isUnreadable() ? std::nullopt : nonEmpty(legacy);
    if (current.contains(didMigrateAPIKeyKey)) {
        // The move is done; a copy the earlier file still holds is a leftover.
        if (legacyKey) legacy.remove(account);
        return;
    }
    if (!current.settings_) return; // nowhere to remember the move
    // A key an older version copied into these preferences, else the earlier product's.
    const auto key = nonEmpty(current) ? nonEmpty(current) : legacyKey;
    if (key) {
        auto saved = KeychainHelper::save(account, *key);
        // The key is read back and compared. A keychain that reports success but gives back
        // something else is treated as a failure, and describe reports the lookup's status rather
        // than the save's.
        auto back = saved ? KeychainHelper::lookup(account) : SecretLookup{};
        if (!saved || back.value != key) {
            // Nothing is written: the key stays where it was (a private file) for a later start.
            logWarn(std::string("PreferencesManager: API key not moved to the keychain (") +
                    describe(saved ? back.status : saved.status) + "); it stays where it was for now");
            return;
        }
        // Removal happens only after the read-back matched. If the flag write below then fails,
        // the next start finds no key in either file and only sets the flag.
        if (current.contains(account)) current.remove(account);
        if (legacyKey) legacy.remove(account);
    }
    // Also reached when neither file held a key, so an account without one marks the move done at
    // its first start.
    current.save(didMigrateAPIKeyKey, true);
}

std::vector<std::string> PreferencesManager::parseHotwords(const std::string& text) {
    static const QString separators = QStringLiteral(",\uFF0C;\uFF1B\n");
    std::vector<std::string> result;
    QSet<QString> seen;
    QString piece;
    const QString all = QString::fromStdString(text);
    // flush closes the current piece: it trims it, skips it when empty, and keeps it only if its
    // lowercase form is new, with the first spelling kept. For example, "Qt, qt ; QML,," gives Qt
    // and QML.
    auto flush = [&] {
        const QString trimmed = piece.trimmed();
        piece.clear();
        if (trimmed.isEmpty()) return;
        const QString lower = trimmed.toLower();
        if (seen.contains(lower)) return;
        seen.insert(lower);
        result.push_back(trimmed.toStdString());
    };
    // The loop steps through UTF-16 code units. Every separator is a single unit, so each one is
    // matched whole.
    for (QChar ch : all) {
        if (separators.contains(ch))
            flush();
        else
            piece.append(ch);
    }
    // The final flush takes the text after the last separator, or the whole text when there is no
    // separator.
    flush();
    return result;
}

} // namespace talvora
