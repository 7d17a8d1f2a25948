#pragma once
// Reads every format another client offers on a selection (CLIPBOARD or PRIMARY), on a connection and a
// thread of its own, bounded in total size and time, so a slow, stuck or huge owner can neither
// block the main thread for long nor exhaust memory. Large values are read in increments (INCR).
// Text targets become one "text/plain" entry (UTF-8); other formats are taken under their MIME
// names; protocol targets (TARGETS, TIMESTAMP, MULTIPLE, ...) and non-MIME names are left out.

#include "platform/ClipboardAccess.h"

#include <cstddef>

namespace talvora::x11 {

struct ClipboardReadLimits {
    std::size_t maxTotalBytes = 64u << 20;
    double maxSeconds = 1.5;
};

struct ForeignClipboard {
    ClipboardSnapshot formats;
    bool complete = true; // false when a bound cut formats off (those are left out, never truncated)
};

// Blocks the caller at most about limits.maxSeconds; the reading itself runs on a worker thread.
ForeignClipboard readForeignClipboard(const ClipboardReadLimits& limits = {},
                                      ClipboardSelection selection = ClipboardSelection::clipboard);

} // namespace talvora::x11
