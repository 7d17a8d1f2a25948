#pragma once
#include "platform/ClipboardAccess.h"

namespace talvora::x11 {

// Snapshot and restore through QClipboard (CLIPBOARD selection); Qt fetches every format from the
// current owner and serves them again after a restore.
class QtClipboardStore : public ClipboardStore {
public:
    ClipboardSnapshot snapshot() override;
    void restore(const ClipboardSnapshot& snapshot) override;
};

} // namespace talvora::x11
