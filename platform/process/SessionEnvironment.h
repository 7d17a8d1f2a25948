#pragma once
// The environment the commands we start get: the one the user's session gave this process, taken
// once at start before the application sets variables for itself (QT_QPA_PLATFORM for its own
// windows), and without the TALVORA_* variables, which speak to the application and not to the
// programs a scene or an action runs.

#include <string>
#include <vector>

namespace talvora {

// Takes the environment as it is now; the first call wins. The process entry calls it first thing.
void keepSessionEnvironment();

// "NAME=value" entries for a child: what keepSessionEnvironment() took, or, when it was never
// called, the environment as it is now; TALVORA_* left out either way.
std::vector<std::string> sessionEnvironment();

} // namespace talvora
