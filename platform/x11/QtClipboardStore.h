#pragma once
#include "platform/ClipboardAccess.h"

namespace talvora::x11 {

// Snapshot and restore of a selection (CLIPBOARD, or PRIMARY). Another client's contents are read by
// readForeignClipboard (its own thread and connection, bounded); our own and the restore go
// through QClipboard, which serves every format again (large ones in increments).
class QtClipboardStore : public ClipboardStore {
public:
    explicit QtClipboardStore(ClipboardSelection selection = ClipboardSelection::clipboard) : which_(selection) {}
    ClipboardRead snapshot() override;
    void restore(const ClipboardSnapshot& snapshot) override;

private:
    ClipboardSelection which_;
};

} // namespace talvora::x11
