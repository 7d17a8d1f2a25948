#pragma once
// Puts a finished transcript into the application in front by pasting it: our text goes on the
// clipboard, a synthetic Ctrl+V follows, and the user's previous clipboard comes back once the
// target has read ours.
//
// When to give the clipboard back: we own the CLIPBOARD selection ourselves (ClipboardOwner) and
// so see each request of the pasting client. The user's contents are restored a short grace time
// after the target has fetched our text, or after a long safety time-out when nobody ever asks;
// never while a slow target has yet to read it (it would paste the user's old clipboard, maybe a
// password), and never once someone else has taken the clipboard. A second insertion while a
// restore is pending keeps the user's original contents as the ones to restore.

#include "platform/ClipboardAccess.h"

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

class TextInserter {
public:
    static constexpr double restoreGraceSeconds = 0.35;  // after the target fetched our text
    static constexpr double restoreSafetySeconds = 8.0;  // when nobody fetches it

    // On the session's X display and clipboard.
    TextInserter();
    // On the given parts (they outlive the inserter).
    TextInserter(ClipboardStore& store, ClipboardOwner& owner, PasteKeystroke& keys, Clock& clock);
    ~TextInserter();

    TextInserter(const TextInserter&) = delete;
    TextInserter& operator=(const TextInserter&) = delete;

    // Main thread. Success means the keystroke was sent; whether the target accepted it is unknown.
    InsertionResult insert(const std::string& text);

    bool restorePending() const { return restorePending_; }

private:
    InsertionResult insertViaClipboard(const std::string& text);
    void textRequested();
    void lost();
    void restore();
    void cancelTimers();

    std::unique_ptr<ClipboardStore> ownedStore_;
    std::unique_ptr<ClipboardOwner> ownedOwner_;
    std::unique_ptr<PasteKeystroke> ownedKeys_;
    ClipboardStore& store_;
    ClipboardOwner& owner_;
    PasteKeystroke& keys_;
    Clock& clock_;
    bool restorePending_ = false;
    ClipboardSnapshot snapshot_;
    std::unique_ptr<Timer> graceTimer_;
    std::unique_ptr<Timer> safetyTimer_;
};

} // namespace talvora
