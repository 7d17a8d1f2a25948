#pragma once
// Puts a finished transcript into the target window by pasting it: our text goes on the
// clipboard, the window is made the active one, the paste chord its class takes follows (Ctrl+V,
// Ctrl+Shift+V in terminals), and the user's previous clipboard comes back once the target has
// read ours. xterm and the rxvt family paste no clipboard by any chord: for them the text goes on
// the PRIMARY selection too, the chord is Shift+Insert, and PRIMARY comes back like the clipboard.
// Without a PRIMARY selection to take, such a target is not pasted into: the result is a failure
// and the text stays on the clipboard.
//
// The target is the window that was in front when the hold started. When it does not become the
// active window within activationWaitSeconds nothing is pasted (never into whatever else is in
// front): the text stays on the clipboard and the result is a failure, for the caller's
// "Copied to Clipboard" path. That wait is a timer step on the main loop, never a sleep: the
// windows stay live meanwhile, and insertions made during it follow in the order they came.
//
// When to give the clipboard back: we own the CLIPBOARD selection ourselves (ClipboardOwner) and
// so see each request with the window it came from. The user's contents are restored a short
// grace time after the target's client has fetched our text (reads by anyone else, such as a
// clipboard-history tool, do not count), or after a long safety time-out when it never asks;
// never while a slow target has yet to read it (it would paste the user's old clipboard, maybe a
// password), and never once someone else has taken the clipboard. A second insertion while a
// restore is pending keeps the user's original contents as the ones to restore. Each selection
// follows these rules on its own: one taken over by someone else is left to them. Contents that
// could not be read whole (a slow owner, a format past the size bound) are never taken for an
// empty selection: what was read comes back, and the caller hears that the rest could not.

#include "platform/ClipboardAccess.h"
#include "platform/FrontApplication.h"

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace talvora {

class Clock;
class Timer;

class InsertionError {
public:
    enum class Kind { unknown, noFocusedElement, notEditable, accessibilityDenied, clipboardFailed, simulationFailed };

    static InsertionError unknown(std::string message) { return InsertionError(Kind::unknown, std::move(message)); }
    InsertionError(Kind kind) : kind_(kind) {}

    Kind kind() const { return kind_; }
    // The user-facing description.
    std::string description() const;
    bool operator==(const InsertionError& other) const = default;

private:
    InsertionError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
    Kind kind_;
    std::string message_;
};

class InsertionResult {
public:
    static InsertionResult success() { return InsertionResult(); }
    static InsertionResult failure(InsertionError error) { return InsertionResult(std::move(error)); }
    bool isSuccess() const { return !error_; }
    const InsertionError* error() const { return error_ ? &*error_ : nullptr; }

private:
    InsertionResult() = default;
    explicit InsertionResult(InsertionError e) : error_(std::move(e)) {}
    std::optional<InsertionError> error_;
};

// The PRIMARY selection's parts, for the targets that paste it.
struct PrimarySelectionParts {
    ClipboardStore* store = nullptr;
    ClipboardOwner* owner = nullptr;
};

class TextInserter {
public:
    static constexpr double restoreGraceSeconds = 0.35;  // after the target fetched our text
    static constexpr double restoreSafetySeconds = 8.0;  // when nobody fetches it
    static constexpr double activationWaitSeconds = 2.0; // for the target to become the active window
    static constexpr double focusCheckSeconds = 0.01;    // how often the wait looks at the focus

    using Done = std::function<void(InsertionResult)>;

    // On the session's X display and clipboard.
    TextInserter();
    // On the given parts (they outlive the inserter). Without a tracker nothing is activated and
    // every paste is Ctrl+V into whatever has the focus.
    TextInserter(ClipboardStore& store, ClipboardOwner& owner, PasteKeystroke& keys, Clock& clock,
                 FrontApplicationTracker* tracker = nullptr, PrimarySelectionParts primary = {});
    ~TextInserter();

    TextInserter(const TextInserter&) = delete;
    TextInserter& operator=(const TextInserter&) = delete;

    // Main thread. Success means the keystroke was sent; whether the target accepted it is unknown.
    // Into the window in front now, as it is: nothing is activated or waited for.
    InsertionResult insert(const std::string& text);
    // Into the given window (the one in front when the hold started); without one, as above. A
    // target that cannot be made the active window fails with noFocusedElement; the text is then
    // left on the clipboard. `done` gets the result on the main thread: within this call when
    // nothing has to be waited for, else once the target has the focus or the wait is over.
    void insert(const std::string& text, const std::optional<FrontApplication>& target, Done done);
    // Whether an insertion waits for its target's focus.
    bool waitingForFocus() const { return focusTimer_ != nullptr; }

    bool restorePending() const { return clipboard_.pending || (primary_ && primary_->pending); }

    // What a restore could not give back of contents read only in part.
    enum class ContentsLoss {
        part,  // what was read came back, the rest is gone
        whole, // nothing could be read: the selection keeps the transcript
    };
    // Called on the main thread when a restore comes to such contents (once per restore).
    std::function<void(ContentsLoss)> onContentsNotKept;
    // Gives the user's clipboard back at once when a restore is pending (the application quits).
    void restorePendingClipboardNow();

private:
    // One selection we put the text on, and what to give back there.
    struct Selection {
        ClipboardStore& store;
        ClipboardOwner& owner;
        bool pending = false; // a restore is due
        ClipboardSnapshot snapshot;
        bool complete = true; // the snapshot holds all the user had
    };

    // One insertion into a target, waiting its turn.
    struct Request {
        std::string text;
        std::optional<FrontApplication> target;
        Done done;
    };
    enum class Focus { ready, failed, waiting };

    // Works through the queued insertions until one has to wait for its target's focus.
    void runQueue();
    // Starts bringing the front request's target up: ready when it has the focus now (or there is
    // nothing to activate it with).
    Focus startFocus(const Request& request);
    // One step of the wait for the focus, on a timer.
    void focusStep();
    // The front request's result: it leaves the queue, then its caller hears it.
    void complete(InsertionResult result);
    // Ends the front request once its target's focus is settled: pasted when the target is up,
    // else left on the clipboard (never pasted into whatever else is in front).
    void completeFocused(bool targetUp);
    InsertionResult insertViaClipboard(const std::string& text, const std::optional<FrontApplication>& target);
    // Nothing is pasted: the text is left on the clipboard for the user.
    InsertionResult leaveOnClipboard(const std::string& text, InsertionError::Kind kind);
    // Whether the paste chord of the window's class pastes a selection we can set.
    bool canPasteInto(const std::optional<FrontApplication>& target) const;
    bool isActive(unsigned long window);
    void watch(Selection& selection);
    void takeSnapshot(Selection& selection);
    // Drops what a selection would give back; the timers stop once no selection waits.
    void forget(Selection& selection);
    void textRequested(Selection& selection, unsigned long requestor);
    void lost(Selection& selection);
    void restore();
    void cancelTimers();

    std::unique_ptr<ClipboardStore> ownedStore_, ownedPrimaryStore_;
    std::unique_ptr<ClipboardOwner> ownedOwner_, ownedPrimaryOwner_;
    std::unique_ptr<PasteKeystroke> ownedKeys_;
    std::unique_ptr<FrontApplicationTracker> ownedTracker_;
    Selection clipboard_;
    std::optional<Selection> primary_;
    PasteKeystroke& keys_;
    Clock& clock_;
    FrontApplicationTracker* tracker_;
    unsigned long readerWindow_ = 0; // whose reads count as the paste (0: anyone's)
    std::unique_ptr<Timer> graceTimer_;
    std::unique_ptr<Timer> safetyTimer_;
    std::deque<Request> queue_;
    std::unique_ptr<Timer> focusTimer_; // the wait for the front request's target
    double focusDeadline_ = 0;          // clock seconds
    bool running_ = false;              // runQueue is on the stack
};

} // namespace talvora
