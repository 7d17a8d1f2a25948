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
    // Asks the owner for its types (the first DataControlDevice::maxTypesRead, a batch of pipes at
    // a time) on the main thread; the bytes are read on a thread of their own and the answer
    // posted back to the main loop. An owner that offered more is read incomplete.
    void read(std::function<void(ClipboardRead)> done) override;
    // Takes the selection with every type of the snapshot, served until another client takes it.
    void restore(const ClipboardSnapshot& snapshot) override;
    // Our restore, while it stands, for the owner to hand on at quit; it is served until the
    // owner's selection replaces it.
    std::optional<ClipboardSnapshot> release() override;
    void giveUp() override { restored_.reset(); }

private:
    // Our own restore, still on the selection: its formats at hand.
    bool restoreStands() const;
    void readBatch(std::shared_ptr<void> read, std::function<void(ClipboardRead)> done);

    ClipboardSelection which_;
    DataControlDevice* device_;
    std::unique_ptr<DataControlSource> restored_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// Our text on a selection. The compositor does not say which client reads it, so time tells: our
// text stands alone on the selection for settleSeconds() first (a clipboard manager reads every
// new selection at once), and only reads the compositor was asked for after the chord count as
// the target's (onTextRequested); those before it are served all the same.
class DataControlClipboardOwner : public ClipboardOwner {
public:
    static constexpr double settleTime = 0.25;

    explicit DataControlClipboardOwner(ClipboardSelection selection, DataControlDevice* device = nullptr);
    ~DataControlClipboardOwner() override;
    bool own(const QByteArray& utf8Text) override;
    bool owns() const override;
    QByteArray text() const override { return text_; }
    // The reads told (onTextRequested) are those after the chord: each can be the target's.
    bool requestorBelongsTo(unsigned long, unsigned long) const override { return true; }
    double settleSeconds() const override { return settleTime; }
    void beforeChord() override;
    bool ownContents(const ClipboardSnapshot& snapshot) override;
    // Hands what we serve to a keeper process of ours (ClipboardKeeper), which serves it until the
    // next copy; true once it has taken the selection from us within `seconds`.
    bool handOff(double seconds) override;

private:
    bool take(const ClipboardSnapshot& formats, bool ourText);

    ClipboardSelection which_;
    DataControlDevice* device_;
    std::unique_ptr<DataControlSource> source_;
    QByteArray text_;
    // Which of our selections the chord is for, once the compositor has handled the marker before it.
    unsigned long long taken_ = 0, chordHeard_ = 0;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

} // namespace talvora::wayland
