#pragma once
// The Secret Service on the session bus, through libsecret.

#include "platform/SecretStore.h"

#include <memory>

namespace talvora {

// Every request to the service returns within `timeoutSeconds`, also when no bus exists or the
// service never answers; an unlock prompt of a locked keyring is waited for without a limit.
std::shared_ptr<SecretStore> makeLibsecretStore(double timeoutSeconds = 4.0);

} // namespace talvora
