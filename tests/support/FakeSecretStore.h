#pragma once
// An in-process secret store whose saves can be made to fail or to read back wrong.

#include "platform/SecretStore.h"

#include <map>
#include <string>

namespace talvora::test {

class FakeSecretStore : public SecretStore {
public:
    std::map<std::string, std::string> items; // "service/account" to secret
    SecretStatus failWith = SecretStatus::ok;
    bool corruptOnStore = false;
    int stores = 0;

    SecretResult store(const std::string& service, const std::string& account, const std::string& value) override;
    SecretLookup lookup(const std::string& service, const std::string& account) override;
    SecretResult remove(const std::string& service, const std::string& account) override;
};

} // namespace talvora::test
