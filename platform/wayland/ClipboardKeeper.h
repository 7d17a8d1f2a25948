#pragma once
// A Wayland selection lives only as long as its owner serves it: what we serve on the clipboard at
// quit (the user's contents given back, a text left for the user) would go with us. A keeper
// process of ours, this program started as `talvora keep-clipboard`, is handed the contents on
// its standard input, takes the clipboard with them through data control, serves them until
// another copy replaces them, and ends.

#include "platform/ClipboardAccess.h"

#include <string>

namespace talvora::wayland {

// Starts the keeper with the contents (in their order); false when it could not be started or
// given them. The keeper takes the clipboard moments later: our own source is cancelled then.
bool handToKeeper(const ClipboardSnapshot& formats);
// The program started as the keeper (default: this process's own executable).
void setKeeperProgram(const std::string& path);

// Whether the arguments are the keeper's (argv[1] is "keep-clipboard").
bool isKeepClipboardCommand(int argc, char** argv);
// The keeper's whole run: reads the contents, serves them; its exit status. Needs no Qt
// application.
int runClipboardKeeper();

} // namespace talvora::wayland
