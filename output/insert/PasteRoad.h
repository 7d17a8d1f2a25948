#pragma once
// The road of every text into the window it was said for, and the one owner of what that road
// touches: the queue of pastes, the user's window while they run, and the clipboard from the moment
// the user's contents are read until they are back.
//
// One paste at a time, in the order asked; a caller may take its place in that order before its
// text is ready (a hold, as its key comes up), and the pastes behind an empty place wait for its
// text at most orderWaitSeconds. A text may also ask not to start before a short delay.
//  1. The user's contents are read off the main thread (ClipboardStore::read), before anything is
//     raised: a slow owner (an image, a spreadsheet range) keeps no key and no window waiting.
//  2. The target (the window in front when the hold started) is made the active window and given
//     the focus, waited for in timer steps on the main loop (never a sleep), at most
//     activationWaitSeconds. A target that does not come up gets nothing: the text stays on the
//     clipboard ("No text field is focused"), never pasted into whatever else is in front.
//  3. Our text goes on the selection the target's chord pastes (PRIMARY too for xterm and the rxvt
//     family), alone there for the owner's settle time (ClipboardOwner::settleSeconds), and right
//     before the chord the target's focus is confirmed once more and the
//     keyboard must be free (no screen locker or open menu holding it). Otherwise nothing is typed
//     and the text stays on the clipboard.
//  4. The paste is done when the target's own client reads the text (a clipboard manager's read is
//     never the target's); a grace time after that the user's contents come back. A program whose
//     clipboard runs on a connection of its own reads from another client: a read right after the
//     chord that is not the clipboard manager's counts as its paste, and the user's contents come
//     back only once the wait for the target's own read is over. A read however late counts:
//     the caller hears of the paste only when the target read it or targetReadSeconds passed
//     without a read, and until then the next paste does not take the clipboard, so a window
//     never reads another paste's text or the user's earlier contents. A target that never reads
//     keeps nothing of the user's: the text stays on the clipboard and the caller hears that it was
//     not taken.
//
// The user's window: when the first paste of a run raises its target, the window in front (or the
// empty desktop) is the user's place; a window the user brings up meanwhile (the pasted one too,
// when the user clicks back into it) becomes it; the activations our own raises cause do not. When
// the last paste is done the user's window comes back to the front if the user was elsewhere.
// Raises that holds queued behind the pastes follow, unless their hold no longer wants them.
//
// From the moment the quit begins no chord is sent: every text not pasted by then, or handed over
// while the quit waits for the holds, is counted, the newest of them is left on the clipboard, and a
// clipboard manager is handed what we own.

#include "output/insert/InsertionResult.h"
#include "platform/ClipboardAccess.h"
#include "platform/FrontApplication.h"

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace talvora {

class Clock;
class Timer;

class PasteRoad {
public:
    static constexpr double restoreGraceSeconds = 0.35;  // after the target fetched our text
    // For the target to read it after the chord; the pastes behind wait meanwhile (a busy program
    // may take seconds to handle the chord).
    static constexpr double targetReadSeconds = 15.0;
    // A read this soon after the chord, by a client not told apart from the target, is the target's.
    static constexpr double chordReadSeconds = 1.0;
    // The pastes behind a place taken without its text wait this long for it.
    static constexpr double orderWaitSeconds = 10.0;
    static constexpr double activationWaitSeconds = 2.0; // for the target to become the active window
    static constexpr double focusCheckSeconds = 0.01;    // how often the wait looks at the focus

    using Done = std::function<void(InsertionResult)>;
    // A place in the order of the pastes, taken before its text is known (0: none).
    using Place = unsigned long long;

    // On the session's display and clipboard; windows may be null (nothing is raised then).
    explicit PasteRoad(FrontApplicationTracker* windows);
    // On the given parts (they outlive the road). Without windows nothing is raised and every paste
    // is the Ctrl+V into whatever has the focus.
    PasteRoad(ClipboardStore& store, ClipboardOwner& owner, PasteKeystroke& keys, Clock& clock,
              FrontApplicationTracker* windows = nullptr, PrimarySelectionParts primary = {});
    ~PasteRoad();

    PasteRoad(const PasteRoad&) = delete;
    PasteRoad& operator=(const PasteRoad&) = delete;

    // Main thread. Queues the text for its target (none: whatever has the focus at its turn), in
    // its place when one was taken for it (else at the end), starting no sooner than `delaySeconds`
    // from now. `done` gets the outcome on the main thread, never within this call while the road
    // runs: success once the target read the text, else why not (the text is then on the
    // clipboard). Once the quit has begun the text is not pasted and `done` hears so at once.
    void paste(const std::string& text, const std::optional<FrontApplication>& target, Done done, Place place = 0,
               double delaySeconds = 0);
    // A place in the order for a text still to come; the pastes asked for later go after it.
    Place reserve();
    // The place's text will not come: the pastes behind it go on.
    void vacate(Place place);

    // A hold that dictates into `target` raises it once the pastes are done, or now when none
    // runs; dropped when `stillWanted` says no at that moment (its key is up, the user moved on).
    void raiseAfterPastes(const FrontApplication& target, std::function<bool()> stillWanted);
    // Runs `fn` once no paste is on its way (now when none is).
    void afterPastes(std::function<void()> fn);

    // Every window that becomes active (from the tracker's onActivated).
    void windowActivated(const FrontApplication& app);
    // The window in front as the user put it: while pastes run, a window raised for them is not
    // the user's choice; the user's own place is (none for the empty desktop).
    std::optional<FrontApplication> usersFront(const std::optional<FrontApplication>& front) const;

    // Whether a paste is queued, under way, or its target may still read the text (a place still
    // waiting for its text is not a paste).
    bool underWay() const;
    bool waitingForFocus() const { return focusTimer_ != nullptr; }
    // The user's contents wait to come back.
    bool restorePending() const;

    // The quit begins: no chord is sent from now on. The texts not pasted are left (the newest on
    // the clipboard), also those handed over later. The user's contents come back when the last
    // target has read its text, else that text stays.
    void beginQuit();
    // The quit ends its pastes (beginning the quit if it had not): how many texts were not pasted.
    std::size_t quit();
    // Hands all this application holds on the clipboard to a clipboard manager, within `seconds`:
    // our text, or what the store serves (the user's contents given back, a text left for the
    // user), which our owner takes over from it first, so no quit depends on the store's own
    // hand-off (which a quit that ends the process at once never reaches).
    bool handOff(double seconds);

    // What a restore could not give back of contents read only in part.
    enum class ContentsLoss {
        part,  // what was read came back, the rest is gone
        whole, // nothing could be read: the selection keeps the transcript
    };
    // Called on the main thread when a restore comes to such contents (once per restore).
    std::function<void(ContentsLoss)> onContentsNotKept;
    // Which windows are this application's own (never the user's place); empty: the window's flag.
    std::function<bool(const FrontApplication&)> isOwnWindow;

private:
    // One selection we put the text on, and what to give back there.
    struct Selection {
        Selection(ClipboardStore& s, ClipboardOwner& o) : store(s), owner(o) {}
        ClipboardStore& store;
        ClipboardOwner& owner;
        bool read = false;    // the user's contents are taken
        bool pending = false; // our text is on it, theirs is due back
        ClipboardSnapshot snapshot;
        bool complete = true; // the snapshot holds all the user had
        bool gaveWay = false; // restored: the owner's text is no longer on it
    };
    enum class Stage { queued, reading, focusing, waitingForRead, read };
    struct Paste {
        std::string text;
        std::optional<FrontApplication> target;
        Done done;
        Place place = 0;
        bool filled = true;   // its text is here (false: a place waiting for it)
        double notBefore = 0; // the clock's time it may start at
        Stage stage = Stage::queued;
        int readsLeft = 0;
        bool told = false; // its caller heard the outcome
    };
    struct QueuedRaise {
        FrontApplication target;
        std::function<bool()> stillWanted;
    };

    void watch(Selection& selection);
    // The front paste starts when its text is here and its delay is over.
    void kick();
    // The place at the front kept the texts behind waiting long enough: they go first.
    void orderWaitEnded();
    bool anyFilled() const;
    // Quitting: a text not pasted; the newest goes on the clipboard.
    void leaveAtQuit(const std::string& text);
    void startFront();
    void readDone(Selection& selection, ClipboardRead read, unsigned long long token);
    void raiseFront();
    void focusStep();
    void sendFront();
    void sendChord();
    // Nothing is pasted: the text is left on the clipboard for the user, theirs is not brought back.
    void leaveOnClipboard(InsertionError::Kind kind);
    void tell(Paste& paste, InsertionResult result);
    void textRequested(Selection& selection, unsigned long requestor);
    void lost(Selection& selection);
    void targetNeverRead();
    void restore();
    void forget(Selection& selection);
    // Our text goes on the selection; false when it could not be taken.
    static bool putText(Selection& selection, const QByteArray& bytes);
    // The front paste is over: the next one starts, or the run ends.
    void endFront();
    void endRun(const std::optional<FrontApplication>& lastTarget);
    void raise(const FrontApplication& target);
    bool ownWindow(const FrontApplication& app) const;
    // The chord for a target; an unknown one gets Ctrl+V where no PRIMARY selection can be held.
    PasteChord chordFor(const std::optional<FrontApplication>& target) const;
    Selection* pastedSelection(const Paste& paste);
    bool canPasteInto(const std::optional<FrontApplication>& target) const;

    std::unique_ptr<ClipboardStore> ownedStore_, ownedPrimaryStore_;
    std::unique_ptr<ClipboardOwner> ownedOwner_, ownedPrimaryOwner_;
    std::unique_ptr<PasteKeystroke> ownedKeys_;
    Selection clipboard_;
    std::optional<Selection> primary_;
    PasteKeystroke& keys_;
    Clock& clock_;
    FrontApplicationTracker* windows_;

    std::deque<Paste> queue_; // the front one is under way
    unsigned long long turn_ = 0; // which front paste an answer belongs to
    bool chordDelivered_ = false; // the keys of the chord under way have reached the desktop
    bool settledBeforeChord_ = false; // the text under way stood alone on the clipboard first
    unsigned long readerWindow_ = 0; // whose reads count as the paste (0: anyone's)
    double chordSentAt_ = 0;
    Place lastPlace_ = 0;
    std::unique_ptr<Timer> focusTimer_, readTimer_, graceTimer_, startTimer_, orderTimer_, chordTimer_;
    double focusDeadline_ = 0;
    bool settledActive_ = false; // the target is the active window, its focus never seen inside

    // The user's window while pastes run.
    bool placeKnown_ = false;
    std::optional<FrontApplication> usersPlace_; // none: the empty desktop
    std::multiset<unsigned long> ourRaises_;     // asked for, their activation not seen yet
    std::set<unsigned long> raisedThisRun_;      // targets of this run's pastes
    std::vector<QueuedRaise> raises_;
    std::vector<std::function<void()>> afterPastes_;

    bool quitting_ = false;
    std::size_t notPastedAtQuit_ = 0;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

} // namespace talvora
