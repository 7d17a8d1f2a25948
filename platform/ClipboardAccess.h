#pragma once
// The clipboard as the paste road sees it: a read/restore of whatever the user had on it (every
// format; the read bounded in size and time, off the main thread), and an owner of the selection that
// serves our own text, says when another client reads it or takes the selection over, and hands what
// it holds to a clipboard manager when the application quits. Each selection (X11's CLIPBOARD, and
// PRIMARY for the terminals that paste only that) has a store and an owner of its own.

#include <QByteArray>
#include <QString>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

namespace talvora {

enum class ClipboardSelection { clipboard, primary };

// One entry per format (target) with its bytes, in the order the owner listed them.
using ClipboardSnapshot = std::vector<std::pair<QString, QByteArray>>;

// A snapshot as it was read. Not complete when a bound (size, time) cut formats off: those are left
// out, never truncated, and what was read is still there. An empty snapshot that is not complete is
// not an empty clipboard.
struct ClipboardRead {
    ClipboardSnapshot formats;
    bool complete = true;
};

class ClipboardStore {
public:
    virtual ~ClipboardStore() = default;
    // Blocks while another client's contents are read (bounded): never call it on the main thread
    // with a foreign owner, use read().
    virtual ClipboardRead snapshot() = 0;
    // Reads the contents off the caller's thread; `done` runs on the main thread (within this call
    // when nothing has to be waited for). Never called after the store is gone.
    virtual void read(std::function<void(ClipboardRead)> done) { done(snapshot()); }
    // Takes the clipboard over with the snapshot's formats.
    virtual void restore(const ClipboardSnapshot& snapshot) = 0;
    // Gives up what this application serves on the selection through the store (contents it
    // restored, a text put there) and returns it, from its own copy (no round trip); nullopt when
    // another client owns the selection or the store cannot tell. At quit, so that the owner can
    // take it over and hand it to a clipboard manager.
    virtual std::optional<ClipboardSnapshot> release() { return std::nullopt; }
    // The same without taking the contents: the owner serves its own, whatever the store believes.
    virtual void giveUp() {}
};

class ClipboardOwner {
public:
    virtual ~ClipboardOwner() = default;
    // Becomes the clipboard's owner, serving the text. False when the selection could not be taken.
    virtual bool own(const QByteArray& utf8Text) = 0;
    virtual bool owns() const = 0;
    // The text we serve (after ownContents: the contents' "text/plain", if any).
    virtual QByteArray text() const = 0;
    // Whether the requesting window was made by the same client (X connection) as the window.
    virtual bool requestorBelongsTo(unsigned long requestor, unsigned long window) const = 0;
    // Whether the requesting window is the running clipboard manager's (its reads are never a
    // paste). False when the owner cannot tell.
    virtual bool isClipboardManager(unsigned long /*requestor*/) const { return false; }
    // A client converted our text (not only asked which formats there are); the window it named
    // to receive the text.
    std::function<void(unsigned long requestor)> onTextRequested;
    // Someone else took the clipboard after our ownership began (a clear from before it, still
    // queued when we took the selection again, is not a loss).
    std::function<void()> onLost;
    // Where the owner is not told which client reads (Wayland's data control), time tells the
    // target's read apart from a clipboard manager's, which reads every new selection at once: our
    // text is left on the selection this long before the chord, so that such reads come first.
    virtual double settleSeconds() const { return 0; }
    // The chord that makes the target read goes out next, at once: only a read asked after this
    // can be the target's, one asked before it never is.
    virtual void beforeChord() {}
    // Becomes the owner serving whole contents (each format as it was read, "text/plain" as every
    // text target), to hand them to a clipboard manager at quit. Reads of them are not our text
    // being requested. False when this owner serves a text only.
    virtual bool ownContents(const ClipboardSnapshot& /*snapshot*/) { return false; }
    // The application quits: a clipboard manager running takes a copy of what we serve (our text,
    // or the contents we own), so it stays on the clipboard after us. Waits at most `seconds`;
    // false when no manager took it (none runs, it did not answer in time, or we own nothing).
    virtual bool handOff(double /*seconds*/) { return false; }
};

// Which chord pastes: Ctrl+V, or Ctrl+Shift+V in terminal emulators (there Ctrl+V is a control
// character for the program inside); both paste the clipboard. Shift+Insert is the paste of xterm
// and the rxvt family, which have no chord for the clipboard: it pastes the PRIMARY selection.
enum class PasteChord { ctrlV, ctrlShiftV, shiftInsert };

// The selection the chord makes the target read.
inline ClipboardSelection selectionPastedBy(PasteChord chord) {
    return chord == PasteChord::shiftInsert ? ClipboardSelection::primary : ClipboardSelection::clipboard;
}

// The synthetic paste keystroke into whatever has the keyboard focus. Modifiers the user still
// holds are lifted while it is sent and pressed again after, so the target sees exactly the chord.
class PasteKeystroke {
public:
    virtual ~PasteKeystroke() = default;
    virtual bool sendPaste(PasteChord chord) = 0;
    // Runs `done` on the main thread once the keys of the chords sent so far have reached the
    // desktop (at once where sendPaste() sends them before it returns).
    virtual void afterSent(std::function<void()> done) { done(); }
    // Where afterSent() is told late (keys through a peer that answers later than the target
    // reads), our text stands alone on the clipboard this long before the keys go out instead, so
    // that a clipboard manager's read of every new selection comes before them; every read after
    // the keys then counts.
    virtual double settleSeconds() const { return 0; }
    // Whether keys sent now reach the focused window: false while another client holds the whole
    // keyboard (a screen locker, an open menu), which would take the chord for itself.
    virtual bool keyboardFree() { return true; }
};

} // namespace talvora
