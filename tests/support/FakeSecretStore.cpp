#include "support/FakeSecretStore.h"

namespace talvora::test {

SecretResult FakeSecretStore::store(const std::string& service, const std::string& account, const std::string& value) {
    ++stores;
    if (failWith != SecretStatus::ok) return {failWith, "fake"};
    items[service + "/" + account] = corruptOnStore ? value + "?" : value;
    return {};
}

SecretLookup FakeSecretStore::lookup(const std::string& service, const std::string& account) {
    auto it = items.find(service + "/" + account);
    if (it == items.end()) return {SecretStatus::notFound, std::nullopt, ""};
    return {SecretStatus::ok, it->second, ""};
}

SecretResult FakeSecretStore::remove(const std::string& service, const std::string& account) {
    items.erase(service + "/" + account);
    return {};
}

} // namespace talvora::test
