#pragma once
#include "platform/ClipboardAccess.h"

namespace talvora::x11 {

// Snapshot and restore of the CLIPBOARD selection. Another client's contents are read by
// readForeignClipboard (its own thread and connection, bounded); our own and the restore go
// through QClipboard, which serves every format again (large ones in increments).
class QtClipboardStore : public ClipboardStore {
public:
    ClipboardSnapshot snapshot() override;
    void restore(const ClipboardSnapshot& snapshot) override;
};

} // namespace talvora::x11
