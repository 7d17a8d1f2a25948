#pragma once
// An in-process secret store whose saves can be made to fail, to read back wrong or to take their
// time (as a keyring waiting at its unlock prompt does), and whose lookups can be made to fail.
// Safe to call from the keychain's worker thread while a test reads it.

#include "platform/SecretStore.h"

#include <atomic>
#include <map>
#include <mutex>
#include <string>

namespace talvora::test {

class FakeSecretStore : public SecretStore {
public:
    std::map<std::string, std::string> items; // "service/account" to secret
    std::atomic<SecretStatus> failWith{SecretStatus::ok};
    std::atomic<SecretStatus> lookupFailWith{SecretStatus::ok};
    std::atomic<bool> corruptOnStore{false};
    std::atomic<double> writeSeconds{0.0}; // how long each save or removal takes
    std::atomic<int> stores{0};

    SecretResult store(const std::string& service, const std::string& account, const std::string& value) override;
    SecretLookup lookup(const std::string& service, const std::string& account) override;
    SecretResult remove(const std::string& service, const std::string& account) override;

private:
    void takeTime() const;
    std::mutex mutex_;
};

} // namespace talvora::test
