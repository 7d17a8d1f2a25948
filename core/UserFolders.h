#pragma once
// The user's folders and their checks (base/UserFolders.h), and how a refusal is said.

#include "base/UserFolders.h"

#include <string>

namespace talvora {

// Says a refusal once per text: on standard error and, when toLog, as a warning in the log.
void sayFolderRefusal(const std::string& refusal, bool toLog = true);

} // namespace talvora
