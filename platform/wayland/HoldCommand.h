#pragma once
// `talvora hold down|up|toggle|cancel`: tells the running copy, over the session bus, that the hold key
// bound in the compositor went down or up. Returns the process's exit status (0: the running copy
// took it; 1: none answered; 2: a wrong argument), with a line on stderr when it failed.

namespace talvora::wayland {

// Whether the arguments are a hold command (argv[1] is "hold").
bool isHoldCommand(int argc, char** argv);
// Needs a QCoreApplication.
int runHoldCommand(int argc, char** argv);

} // namespace talvora::wayland
