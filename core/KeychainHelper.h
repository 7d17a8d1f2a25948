#pragma once
// The application's secrets (the rewrite service's API key) in the user's secret store, as items
// with the attributes service = "com.brennic.talvora" and account = the key name. There is no
// plain-file fallback: without a reachable Secret Service a save fails and says so.

#include "platform/SecretStore.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace talvora {

class KeychainHelper {
public:
    static constexpr const char* service = "com.brennic.talvora";

    // Stores or replaces the item of this account. The result says whether it is stored.
    static SecretResult save(const std::string& key, const std::string& value);
    // The stored text, or none (never saved, deleted, or the store could not be asked).
    static std::optional<std::string> load(const std::string& key);
    // The same with the reason when there is no value.
    static SecretLookup lookup(const std::string& key);
    // Removes the item of this account if there is one (an absent item is fine).
    static SecretResult remove(const std::string& key);
    // The value of `key`; when it has none, a value still under the earlier account `oldKey` is
    // moved to `key` (stored there, then removed from `oldKey`) and given. The earlier account is
    // read only until its value has moved: a key cleared later stays cleared. When the store
    // refuses the move, the value is given all the same and stays where it was.
    static SecretLookup loadMovingFrom(const std::string& key, const std::string& oldKey);
    // The same, off the main thread: each call may wait on the Secret Service, and a locked keyring
    // for as long as the user takes with its unlock prompt. They run one after the other, in the
    // order they were asked; each result reaches `done` on the main thread.
    static void loadMovingFromInBackground(std::string key, std::string oldKey,
                                           std::function<void(SecretLookup)> done);
    // save, or remove for an empty value.
    static void writeInBackground(std::string key, std::string value, std::function<void(SecretResult)> done);
    // Any other keychain work, in turn with the calls above (it runs on the same worker).
    static void runInBackground(std::function<void()> task);
    // Waits at most `seconds` for the background calls asked so far; true when they have all ended.
    // The process must not end under one still running: it reads and writes the settings files
    // through objects that exit destroys.
    static bool waitForBackgroundCalls(double seconds);

    // Replaces the secret store (tests); null restores the Secret Service.
    static void setStoreForTesting(std::shared_ptr<SecretStore> store);

private:
    static std::shared_ptr<SecretStore> store();
};

} // namespace talvora
