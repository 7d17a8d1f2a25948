#pragma once
#include "platform/ClipboardAccess.h"

#include <memory>
#include <optional>

class QMimeData;

namespace talvora::x11 {

// Snapshot and restore of a selection (CLIPBOARD, or PRIMARY). Another client's contents are read by
// readForeignClipboard (its own thread and connection, bounded); our own and the restore go
// through QClipboard, which serves every format again (large ones in increments), also to this
// application's own windows. At quit Qt gives them up to our owner, which hands them over.
class QtClipboardStore : public ClipboardStore {
public:
    explicit QtClipboardStore(ClipboardSelection selection = ClipboardSelection::clipboard) : which_(selection) {}
    ClipboardRead snapshot() override;
    // The contents on a thread of its own (X: whoever owns them); the answer is posted to the main loop.
    void read(std::function<void(ClipboardRead)> done) override;
    void restore(const ClipboardSnapshot& snapshot) override;
    // What Qt serves for us on the selection, given up (X only).
    std::optional<ClipboardSnapshot> release() override;
    void giveUp() override;

private:
    static ClipboardSnapshot formatsOf(const QMimeData* data);

    ClipboardSelection which_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

} // namespace talvora::x11
