#include "core/KeychainHelper.h"
#include "base/MainThread.h"
#include "platform/Platform.h"

#include <mutex>
#include <thread>

namespace talvora {

namespace {
std::mutex gMutex;
std::shared_ptr<SecretStore> gStore;
} // namespace

std::shared_ptr<SecretStore> KeychainHelper::store() {
    std::lock_guard lock(gMutex);
    if (!gStore) gStore = platform().secretStore();
    return gStore;
}

void KeychainHelper::setStoreForTesting(std::shared_ptr<SecretStore> s) {
    std::lock_guard lock(gMutex);
    gStore = std::move(s);
}

SecretResult KeychainHelper::save(const std::string& key, const std::string& value) {
    return store()->store(service, key, value);
}

std::optional<std::string> KeychainHelper::load(const std::string& key) { return lookup(key).value; }

SecretLookup KeychainHelper::lookup(const std::string& key) { return store()->lookup(service, key); }

SecretResult KeychainHelper::remove(const std::string& key) { return store()->remove(service, key); }

void KeychainHelper::loadFirstInBackground(std::vector<std::string> keys,
                                           std::function<void(std::optional<std::string>)> done) {
    // Nobody waits for the thread: a Secret Service that never answers keeps only it (each lookup
    // gives up after its own deadline).
    std::thread([secrets = store(), keys = std::move(keys), done = std::move(done)] {
        std::optional<std::string> found;
        for (const auto& key : keys) {
            found = secrets->lookup(service, key).value;
            if (found) break;
        }
        postToMain([done, found] { done(found); });
    }).detach();
}

} // namespace talvora
