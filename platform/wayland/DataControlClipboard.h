#pragma once
// The paste road's clipboard in a Wayland session whose compositor offers wlr data-control: the
// user's contents read and given back in every type, and our text served, without the keyboard
// focus (the program in front keeps it). The compositor does not say which client reads a
// selection, so every read of our text counts as the target's.

#include "platform/ClipboardAccess.h"

#include <memory>

namespace talvora::wayland {

class DataControlDevice;
class DataControlSource;

class DataControlClipboardStore : public ClipboardStore {
public:
    // The shared device (null: DataControlDevice::shared()).
    explicit DataControlClipboardStore(ClipboardSelection selection, DataControlDevice* device = nullptr);
    ~DataControlClipboardStore() override;
    // Blocks on the read: never on the main thread while another client owns the selection.
    ClipboardRead snapshot() override;
    // Asks the owner for every type on the main thread; the bytes are read on a thread of their
    // own and the answer posted back to the main loop.
    void read(std::function<void(ClipboardRead)> done) override;
    // Takes the selection with every type of the snapshot, served until another client takes it.
    void restore(const ClipboardSnapshot& snapshot) override;

private:
    // Our own restore, still on the selection: its formats at hand.
    bool restoreStands() const;

    ClipboardSelection which_;
    DataControlDevice* device_;
    std::unique_ptr<DataControlSource> restored_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

class DataControlClipboardOwner : public ClipboardOwner {
public:
    explicit DataControlClipboardOwner(ClipboardSelection selection, DataControlDevice* device = nullptr);
    ~DataControlClipboardOwner() override;
    bool own(const QByteArray& utf8Text) override;
    bool owns() const override;
    QByteArray text() const override { return text_; }
    // Every reader counts: the compositor does not name it.
    bool requestorBelongsTo(unsigned long, unsigned long) const override { return true; }

private:
    ClipboardSelection which_;
    DataControlDevice* device_;
    std::unique_ptr<DataControlSource> source_;
    QByteArray text_;
};

} // namespace talvora::wayland
