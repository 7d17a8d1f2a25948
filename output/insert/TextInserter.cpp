#include "output/insert/TextInserter.h"

#include "base/Clock.h"
#include "output/insert/PasteChordChoice.h"
#include "platform/Platform.h"

#include <chrono>
#include <thread>

namespace talvora {

std::string InsertionError::description() const {
    switch (kind_) {
    case Kind::unknown: return message_;
    case Kind::noFocusedElement: return "No text field is focused";
    case Kind::notEditable: return "The focused element is not editable";
    case Kind::accessibilityDenied: return "Accessibility permission is required";
    case Kind::clipboardFailed: return "Failed to access clipboard";
    case Kind::simulationFailed: return "Failed to simulate keyboard input";
    }
    return {};
}

TextInserter::TextInserter()
    : TextInserter(*platform().clipboardStore().release(), *platform().clipboardOwner().release(),
                   *platform().pasteKeystroke().release(), Clock::system(),
                   platform().frontApplicationTracker().release()) {
    ownedStore_.reset(&store_);
    ownedOwner_.reset(&owner_);
    ownedKeys_.reset(&keys_);
    ownedTracker_.reset(tracker_);
}

TextInserter::TextInserter(ClipboardStore& store, ClipboardOwner& owner, PasteKeystroke& keys, Clock& clock,
                           FrontApplicationTracker* tracker)
    : store_(store), owner_(owner), keys_(keys), clock_(clock), tracker_(tracker) {
    owner_.onTextRequested = [this](unsigned long requestor) { textRequested(requestor); };
    owner_.onLost = [this] { lost(); };
}

TextInserter::~TextInserter() {
    owner_.onTextRequested = nullptr;
    owner_.onLost = nullptr;
    cancelTimers();
}

InsertionResult TextInserter::insert(const std::string& text) {
    // Into what is in front now, as it is: nothing to activate.
    return insertViaClipboard(text, tracker_ ? tracker_->frontmost() : std::nullopt, false);
}

InsertionResult TextInserter::insert(const std::string& text, const std::optional<FrontApplication>& target) {
    if (!target) return insert(text);
    return insertViaClipboard(text, target, true);
}

bool TextInserter::bringToFront(const FrontApplication& target) {
    if (!tracker_ || !target.window) return true; // nothing to activate with: the focus stays where it is
    auto isActive = [&] {
        auto front = tracker_->frontmost();
        return front && front->window == target.window;
    };
    if (tracker_->isFocused(target.window)) return true;
    if (!isActive() && !tracker_->activateWindow(target.window)) return false;
    // The window manager makes the window active and gives it the focus in separate steps: wait
    // for both, and settle for the active window alone when the focus is never seen inside it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(activationWaitSeconds);
    while (std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (tracker_->isFocused(target.window)) return true;
    }
    return isActive();
}

void TextInserter::restorePendingClipboardNow() {
    if (restorePending_) restore();
}

InsertionResult TextInserter::insertViaClipboard(const std::string& text, const std::optional<FrontApplication>& target,
                                                 bool activate) {
    if (target && activate && !bringToFront(*target)) {
        // Never paste into whatever else is in front: the text is left on the clipboard for the
        // user, and the user's earlier contents are not brought back over it.
        cancelTimers();
        restorePending_ = false;
        snapshot_.clear();
        owner_.own(QByteArray::fromStdString(text));
        return InsertionResult::failure(InsertionError::Kind::noFocusedElement);
    }
    // While a restore is pending the clipboard holds our previous transcript: the user's contents
    // taken then stay the ones to give back.
    if (!restorePending_) {
        if (owner_.owns())
            snapshot_ = {{QStringLiteral("text/plain"), owner_.text()}}; // our last text, left there
        else
            snapshot_ = store_.snapshot();
    }
    cancelTimers();
    restorePending_ = false;
    if (!owner_.own(QByteArray::fromStdString(text)))
        return InsertionResult::failure(InsertionError::Kind::clipboardFailed);
    readerWindow_ = target ? target->window : 0;
    if (!keys_.sendPaste(pasteChordForWindowClass(target ? target->wmClass : std::string()))) {
        // The text stays on the clipboard; the old contents are not restored.
        snapshot_.clear();
        return InsertionResult::failure(InsertionError::Kind::simulationFailed);
    }
    restorePending_ = true;
    safetyTimer_ = clock_.singleShot(restoreSafetySeconds, [this] { restore(); });
    return InsertionResult::success();
}

void TextInserter::textRequested(unsigned long requestor) {
    if (!restorePending_) return;
    // Only the target's own read is the paste; anyone else (a clipboard-history tool reads every
    // new selection at once) may read as often as it likes.
    if (readerWindow_ && !owner_.requestorBelongsTo(requestor, readerWindow_)) return;
    // Each request restarts the grace time: a client may ask more than once.
    graceTimer_ = clock_.singleShot(restoreGraceSeconds, [this] { restore(); });
}

void TextInserter::lost() {
    // Someone else changed the clipboard: theirs wins, nothing is restored.
    restorePending_ = false;
    snapshot_.clear();
    cancelTimers();
}

void TextInserter::restore() {
    if (!restorePending_) return;
    restorePending_ = false;
    cancelTimers();
    if (!owner_.owns()) return;
    ClipboardSnapshot snap = std::move(snapshot_);
    snapshot_.clear();
    // With nothing to give back, the transcript stays on the clipboard.
    if (!snap.empty()) store_.restore(snap);
}

void TextInserter::cancelTimers() {
    graceTimer_.reset();
    safetyTimer_.reset();
}

} // namespace talvora
