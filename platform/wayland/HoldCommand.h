#pragma once
// `talvora hold down|up|toggle|cancel`: tells the running copy, over the session bus, that the hold key
// bound in the compositor went down or up. Returns the process's exit status (0: the running copy
// took it; 1: none answered; 2: a wrong argument), with a line on stderr when it failed.

#include <cstdint>

namespace talvora::wayland {

// Whether the arguments are a hold command (argv[1] is "hold").
bool isHoldCommand(int argc, char** argv);
// What puts the commands in the order their processes were made, whatever order their calls
// arrive in: the process's start (in clock ticks since boot) and, within a tick, its process id,
// which the kernel hands out in order. 0 where it cannot be read.
std::int64_t holdCommandStamp();
// Needs a QCoreApplication. `issuedAt`: holdCommandStamp() of this process.
int runHoldCommand(int argc, char** argv, std::int64_t issuedAt);

} // namespace talvora::wayland
