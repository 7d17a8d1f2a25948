#pragma once
// The real shell runner: spawns "/bin/sh -c <command> talvora <args...>". The child gets only
// descriptors 0 to 2 (all on /dev/null) and the session's environment (SessionEnvironment.h).
// Its waiter thread is started before the child: when no thread can be had, no child is started
// either, so every child is reaped.

#include "platform/ShellCommandRunner.h"

#include <functional>
#include <memory>
#include <string>

namespace talvora {

// The runner, one per process.
ShellCommandRunner& systemShellRunner();
// The shell that runs every scene and action command: "/bin/sh", whichever other shells the
// machine has, so a command means the same wherever it runs.
std::string shellPath();

// Starts `work` on a thread of its own; false when no thread could be started.
using ThreadStarter = std::function<bool(std::function<void()> work)>;
// A runner whose waiter threads come from `starter` (the tests' way to refuse them).
std::unique_ptr<ShellCommandRunner> makeShellRunner(ThreadStarter starter);

} // namespace talvora
