#pragma once
// Reads every format another client offers on a selection (CLIPBOARD or PRIMARY), on a connection and a
// thread of its own, bounded in total size and by one deadline for the whole read, so a slow, stuck
// or huge owner can neither block the main thread for long nor exhaust memory. Large values are read
// in increments (INCR). Every target the owner offers is kept under its own name with its bytes, so
// the restore offers them all again (a password manager's "x-kde-passwordManagerHint" among them),
// except the protocol's own (TARGETS, MULTIPLE, TIMESTAMP, SAVE_TARGETS, DELETE, ...) and values
// that are not bytes (atoms, numbers, window ids). The text targets that QClipboard serves from
// "text/plain" (UTF8_STRING, STRING, TEXT, text/plain) become that one "text/plain" entry (UTF-8).

#include "platform/ClipboardAccess.h"

#include <cstddef>

namespace talvora::x11 {

struct ClipboardReadLimits {
    std::size_t maxTotalBytes = 64u << 20;
    double maxSeconds = 1.5;
};

// What was read; not complete when the deadline or the size bound cut formats off.
using ForeignClipboard = ClipboardRead;

// Blocks the caller at most about limits.maxSeconds; the reading itself runs on a worker thread.
// Whatever was read by then is returned, also when the bound cut the rest off.
ForeignClipboard readForeignClipboard(const ClipboardReadLimits& limits = {},
                                      ClipboardSelection selection = ClipboardSelection::clipboard);

} // namespace talvora::x11
