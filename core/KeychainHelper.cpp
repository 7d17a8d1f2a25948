#include "core/KeychainHelper.h"
#include "base/MainThread.h"
#include "base/SerialExecutor.h"
#include "platform/Platform.h"

#include <mutex>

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

SecretLookup KeychainHelper::loadMovingFrom(const std::string& key, const std::string& oldKey) {
    SecretLookup current = lookup(key);
    // Only a store that answered "none" is looked at further: an unreachable one may still hold a value.
    if (current.value || current.status != SecretStatus::notFound) return current;
    SecretLookup old = lookup(oldKey);
    if (!old.value) return current;
    if (save(key, *old.value)) remove(oldKey);
    return old;
}

namespace {
// One queue for every background call, so a removal asked after a save runs after it. Never
// destroyed: nobody waits at exit for a prompt the user has not answered.
SerialExecutor& backgroundQueue() {
    static SerialExecutor* queue = new SerialExecutor("talvora.keychain");
    return *queue;
}
} // namespace

void KeychainHelper::loadMovingFromInBackground(std::string key, std::string oldKey,
                                                std::function<void(SecretLookup)> done) {
    backgroundQueue().post([key = std::move(key), oldKey = std::move(oldKey), done = std::move(done)] {
        SecretLookup found = loadMovingFrom(key, oldKey);
        postToMain([done, found] { done(found); });
    });
}

void KeychainHelper::runInBackground(std::function<void()> task) { backgroundQueue().post(std::move(task)); }

bool KeychainHelper::waitForBackgroundCalls(double seconds) { return backgroundQueue().drainWithin(seconds); }

void KeychainHelper::writeInBackground(std::string key, std::string value, std::function<void(SecretResult)> done) {
    backgroundQueue().post([key = std::move(key), value = std::move(value), done = std::move(done)] {
        SecretResult written = value.empty() ? remove(key) : save(key, value);
        postToMain([done, written] { done(written); });
    });
}

} // namespace talvora
