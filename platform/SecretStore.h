#pragma once
// A per-user secret store holding small text secrets keyed by (service, account).

#include <memory>
#include <optional>
#include <string>

namespace talvora {

enum class SecretStatus {
    ok,
    notFound,    // lookups only: no item for this service and account
    unavailable, // no session bus, no Secret Service on it, or it did not answer in time
    locked,      // the keyring is locked and its unlock prompt could not be shown or failed
    cancelled,   // the keyring is locked and the user dismissed its unlock prompt
    refused,     // the service answered with an error
};

const char* describe(SecretStatus status);

struct SecretResult {
    SecretStatus status = SecretStatus::ok;
    std::string detail; // the service's error text, never the secret
    explicit operator bool() const { return status == SecretStatus::ok; }
};

struct SecretLookup {
    SecretStatus status = SecretStatus::notFound;
    std::optional<std::string> value;
    std::string detail;
};

// Calls may wait for the user (a locked keyring's unlock prompt): make them off the main thread.
class SecretStore {
public:
    virtual ~SecretStore() = default;
    // Stores the value, replacing an item with the same service and account.
    virtual SecretResult store(const std::string& service, const std::string& account, const std::string& value) = 0;
    virtual SecretLookup lookup(const std::string& service, const std::string& account) = 0;
    // Removing an absent item is ok.
    virtual SecretResult remove(const std::string& service, const std::string& account) = 0;
};

} // namespace talvora
