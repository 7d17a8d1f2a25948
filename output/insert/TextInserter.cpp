#include "output/insert/TextInserter.h"

#include "base/Clock.h"
#include "platform/Platform.h"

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
                   *platform().pasteKeystroke().release(), Clock::system()) {
    ownedStore_.reset(&store_);
    ownedOwner_.reset(&owner_);
    ownedKeys_.reset(&keys_);
}

TextInserter::TextInserter(ClipboardStore& store, ClipboardOwner& owner, PasteKeystroke& keys, Clock& clock)
    : store_(store), owner_(owner), keys_(keys), clock_(clock) {
    owner_.onTextRequested = [this] { textRequested(); };
    owner_.onLost = [this] { lost(); };
}

TextInserter::~TextInserter() {
    owner_.onTextRequested = nullptr;
    owner_.onLost = nullptr;
    cancelTimers();
}

InsertionResult TextInserter::insert(const std::string& text) { return insertViaClipboard(text); }

InsertionResult TextInserter::insertViaClipboard(const std::string& text) {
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
    if (!keys_.sendPaste()) {
        // The text stays on the clipboard; the old contents are not restored.
        snapshot_.clear();
        return InsertionResult::failure(InsertionError::Kind::simulationFailed);
    }
    restorePending_ = true;
    safetyTimer_ = clock_.singleShot(restoreSafetySeconds, [this] { restore(); });
    return InsertionResult::success();
}

void TextInserter::textRequested() {
    if (!restorePending_)
        return;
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
    if (!restorePending_)
        return;
    restorePending_ = false;
    cancelTimers();
    if (!owner_.owns())
        return;
    ClipboardSnapshot snap = std::move(snapshot_);
    snapshot_.clear();
    // With nothing to give back, the transcript stays on the clipboard.
    if (!snap.empty())
        store_.restore(snap);
}

void TextInserter::cancelTimers() {
    graceTimer_.reset();
    safetyTimer_.reset();
}

} // namespace talvora
