#pragma once
// What became of a text on its way into a window: pasted, or why not (the text is then left on
// the clipboard for the user).

#include "platform/ClipboardAccess.h"

#include <optional>
#include <string>
#include <utility>

namespace talvora {

class InsertionError {
public:
    enum class Kind {
        unknown,
        noFocusedElement,
        notEditable,
        accessibilityDenied,
        clipboardFailed,
        simulationFailed,
        keyboardHeld, // another client holds the keyboard (a locked screen, an open menu)
    };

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

} // namespace talvora
