#pragma once
// Owns a selection (CLIPBOARD or PRIMARY) on a private connection and serves the text itself, so every
// conversion request of the pasting client is seen, with the window it came from (Qt's clipboard
// does not tell when another client reads it). Text targets: UTF8_STRING, text/plain;charset=utf-8,
// STRING, TEXT, text/plain. A value larger than one X request is served in increments (INCR).
// It also serves the user's contents given back after a paste (every format as read), so that all
// the application leaves on the clipboard is its own and goes to a clipboard manager at quit.

#include "platform/ClipboardAccess.h"

#include <chrono>
#include <map>
#include <memory>
#include <utility>
#include <vector>

union _XEvent;

namespace talvora::x11 {

class X11Connection;

class X11ClipboardOwner : public ClipboardOwner {
public:
    // An increment transfer whose requestor stops taking pieces is given up after this long.
    static constexpr double incrementalStallSeconds = 5.0;

    explicit X11ClipboardOwner(ClipboardSelection selection = ClipboardSelection::clipboard);
    ~X11ClipboardOwner() override;

    bool own(const QByteArray& utf8Text) override;
    bool ownContents(const ClipboardSnapshot& snapshot) override;
    bool owns() const override { return owns_; }
    QByteArray text() const override { return text_; }
    bool requestorBelongsTo(unsigned long requestor, unsigned long window) const override;
    // The requestor is a window of the client that owns CLIPBOARD_MANAGER.
    bool isClipboardManager(unsigned long requestor) const override;
    // Serves the manager's reads meanwhile, on the calling (main) thread.
    bool handOff(double seconds) override;

private:
    struct Transfer {
        QByteArray bytes;
        unsigned long type = 0;
        long offset = 0;
        std::chrono::steady_clock::time_point lastStep;
    };
    using TransferKey = std::pair<unsigned long, unsigned long>; // requestor window, property

    struct Served {
        unsigned long target = 0;
        QByteArray bytes;
    };

    bool ensureConnection();
    // Takes the selection at a real server time; true when it is ours.
    bool takeSelection();
    // What TARGETS names (with TARGETS and TIMESTAMP when protocolToo), and SAVE_TARGETS without them.
    std::vector<unsigned long> offeredTargets(bool protocolToo) const;
    void onEvent(::_XEvent& ev);
    void serve(::_XEvent& ev);
    // Puts the converted text on the requestor's property, at once or as an INCR transfer.
    void putText(unsigned long requestor, unsigned long property, unsigned long type, QByteArray bytes);
    void continueTransfer(unsigned long requestor, unsigned long property);
    void dropStalledTransfers();
    long incrementSize() const;

    ClipboardSelection which_;
    std::unique_ptr<X11Connection> conn_;
    unsigned long window_ = 0;
    unsigned long selection_ = 0, targets_ = 0, timestamp_ = 0, utf8_ = 0, string_ = 0, text_atom_ = 0, mimeUtf8_ = 0,
                  mimePlain_ = 0, multiple_ = 0, incr_ = 0;
    unsigned long ownedSince_ = 0;
    unsigned long resourceMask_ = 0;
    bool owns_ = false;
    QByteArray text_;
    bool hasText_ = true;    // the text targets are served
    bool textIsOurs_ = true; // the text is our paste's (its reads are reported), not the user's
    std::vector<Served> contents_; // the other formats of contents we own, under their own targets
    std::map<TransferKey, Transfer> transfers_;
};

} // namespace talvora::x11
