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
    // Looks the accounts up in turn on a thread of its own (each lookup may wait seconds on the
    // Secret Service) and hands the first value found, or none, to `done` on the main thread.
    static void loadFirstInBackground(std::vector<std::string> keys,
                                      std::function<void(std::optional<std::string>)> done);

    // Replaces the secret store (tests); null restores the Secret Service.
    static void setStoreForTesting(std::shared_ptr<SecretStore> store);

private:
    static std::shared_ptr<SecretStore> store();
};

} // namespace talvora
