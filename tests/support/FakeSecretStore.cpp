/*
 * Saves and removals first sleep for writeSeconds, then change the items map under the mutex.
 * Saves are counted before the failure check, so a forced failure still counts. Lookups neither
 * wait nor count.
 */
#include "support/FakeSecretStore.h"

#include <chrono>
#include <thread>

namespace talvora::test {

void FakeSecretStore::takeTime() const {
    if (writeSeconds > 0) std::this_thread::sleep_for(std::chrono::duration<double>(writeSeconds.load()));
}

SecretResult FakeSecretStore::store(const std::string& service, const std::string& account, const std::string& value) {
    takeTime();
    ++stores;
    // A forced failure returns before the map is touched, so nothing is saved, and carries "fake"
    // as its message.
    if (failWith != SecretStatus::ok) return {failWith, "fake"};
    std::lock_guard lock(mutex_);
    // With corruptOnStore on, the stored value differs from the one given: "abc" reads back as
    // "abc?".
    items[service + "/" + account] = corruptOnStore ? value + "?" : value;
    return {};
}

SecretLookup FakeSecretStore::lookup(const std::string& service, const std::string& account) {
    if (lookupFailWith != SecretStatus::ok) return {lookupFailWith, std::nullopt, "fake"};
    std::lock_guard lock(mutex_);
    auto it = items.find(service + "/" + account);
    if (it == items.end()) return {SecretStatus::notFound, std::nullopt, ""};
    return {SecretStatus::ok, it->second, ""};
}

SecretResult FakeSecretStore::remove(const std::string& service, const std::string& account) {
    takeTime();
    std::lock_guard lock(mutex_);
    items.erase(service + "/" + account);
    return {};
}

} // namespace talvora::test
