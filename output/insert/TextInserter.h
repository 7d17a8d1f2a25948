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
// "Copied to Clipboard" path.
//
// When to give the clipboard back: we own the CLIPBOARD selection ourselves (ClipboardOwner) and
// so see each request with the window it came from. The user's contents are restored a short
// grace time after the target's client has fetched our text (reads by anyone else, such as a
// clipboard-history tool, do not count), or after a long safety time-out when it never asks;
// never while a slow target has yet to read it (it would paste the user's old clipboard, maybe a
// password), and never once someone else has taken the clipboard. A second insertion while a
// restore is pending keeps the user's original contents as the ones to restore. Each selection
// follows these rules on its own: one taken over by someone else is left to them.

#include "platform/ClipboardAccess.h"
#include "platform/FrontApplication.h"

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
    // Without a target the window in front now is the target.
    InsertionResult insert(const std::string& text);
    // Into the given window (the one in front when the hold started). A target that cannot be made
    // the active window fails with noFocusedElement; the text is then left on the clipboard.
    InsertionResult insert(const std::string& text, const std::optional<FrontApplication>& target);

    bool restorePending() const { return clipboard_.pending || (primary_ && primary_->pending); }
    // Gives the user's clipboard back at once when a restore is pending (the application quits).
    void restorePendingClipboardNow();

private:
    // One selection we put the text on, and what to give back there.
    struct Selection {
        ClipboardStore& store;
        ClipboardOwner& owner;
        bool pending = false; // a restore is due
        ClipboardSnapshot snapshot;
    };

    InsertionResult insertViaClipboard(const std::string& text, const std::optional<FrontApplication>& target,
                                       bool activate);
    bool bringToFront(const FrontApplication& target);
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
};

} // namespace talvora
