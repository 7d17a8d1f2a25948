#pragma once
// The bytes of a Wayland selection travel through pipes the reading client makes: the owner writes
// one type into the pipe it is given and closes it. Both ends here run off the main thread and are
// bounded, so a stuck or huge peer neither blocks the application nor exhausts its memory.

#include "platform/ClipboardAccess.h"

#include <QByteArray>

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace talvora::wayland {

struct PipeReadLimits {
    std::size_t maxTotalBytes = 64u << 20;
    double maxSeconds = 1.5;
};

// One type's read end as the owner was asked to fill it.
struct TypePipe {
    std::string type;
    int fd = -1;
};

// Reads every pipe to its end, all at once (an owner may serve them in any order), within one
// deadline and one size bound for the whole read; closes every descriptor. Types are kept in the
// order given; a type cut off by a bound is left out (never truncated) and the read is then not
// complete. Blocks the caller.
ClipboardRead readTypePipes(std::vector<TypePipe> pipes, const PipeReadLimits& limits = {});

// Hands the bytes and the descriptor to the process's selection writer (SelectionWriter), which
// writes and closes it off the main thread; false when it was refused (too many pipes being
// written: it is closed at once).
bool writeAndClose(int fd, QByteArray bytes);

} // namespace talvora::wayland
