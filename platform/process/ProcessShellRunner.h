#pragma once
// The real shell runner: fork and exec of "<shell> -c <command> talvora <args...>".

#include "platform/ShellCommandRunner.h"

#include <memory>
#include <string>

namespace talvora {

// The runner with shellPath(), one per process.
ShellCommandRunner& systemShellRunner();
// A runner with the given shell (tests run both shells).
std::unique_ptr<ShellCommandRunner> makeShellRunner(std::string shell);
// "/bin/zsh" when it is installed, else "/bin/sh".
std::string shellPath();

} // namespace talvora
