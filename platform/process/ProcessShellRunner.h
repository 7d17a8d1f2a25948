#pragma once
// The real shell runner: spawns "/bin/sh -c <command> talvora <args...>".

#include "platform/ShellCommandRunner.h"

#include <memory>
#include <string>

namespace talvora {

// The runner, one per process.
ShellCommandRunner& systemShellRunner();
// The shell that runs every scene and action command: "/bin/sh", whichever other shells the
// machine has, so a command means the same wherever it runs.
std::string shellPath();

} // namespace talvora
