#include "output/insert/TextInserter.h"

#include "base/Clock.h"
#include "base/Utf8Text.h"
#include "output/insert/PasteChordChoice.h"
#include "platform/Platform.h"

#include <utility>

namespace talvora {

std::string InsertionError::description() const {
    switch (kind_) {
    case Kind::unknown: return message_;
    case Kind::noFocusedElement: return "No text field is focused";
    case Kind::notEditable: return "The focused element is not editable";
    case Kind::accessibilityDenied: return "Pasting needs XTest key synthesis, which this display does not offer";
    case Kind::clipboardFailed: return "Failed to access clipboard";
    case Kind::simulationFailed: return "Failed to simulate keyboard input";
    }
    return {};
}

TextInserter::TextInserter()
    : ownedStore_(platform().clipboardStore(ClipboardSelection::clipboard)),
      ownedPrimaryStore_(platform().clipboardStore(ClipboardSelection::primary)),
      ownedOwner_(platform().clipboardOwner(ClipboardSelection::clipboard)),
      ownedPrimaryOwner_(platform().clipboardOwner(ClipboardSelection::primary)),
      ownedKeys_(platform().pasteKeystroke()),
      ownedTracker_(platform().frontApplicationTracker()), clipboard_{*ownedStore_, *ownedOwner_}, keys_(*ownedKeys_),
      clock_(Clock::system()), tracker_(ownedTracker_.get()) {
    if (ownedPrimaryStore_ && ownedPrimaryOwner_) primary_.emplace(Selection{*ownedPrimaryStore_, *ownedPrimaryOwner_});
    watch(clipboard_);
    if (primary_) watch(*primary_);
}

TextInserter::TextInserter(ClipboardStore& store, ClipboardOwner& owner, PasteKeystroke& keys, Clock& clock,
                           FrontApplicationTracker* tracker, PrimarySelectionParts primary)
    : clipboard_{store, owner}, keys_(keys), clock_(clock), tracker_(tracker) {
    if (primary.store && primary.owner) primary_.emplace(Selection{*primary.store, *primary.owner});
    watch(clipboard_);
    if (primary_) watch(*primary_);
}

TextInserter::~TextInserter() {
    for (Selection* s : {&clipboard_, primary_ ? &*primary_ : nullptr}) {
        if (!s) continue;
        s->owner.onTextRequested = nullptr;
        s->owner.onLost = nullptr;
    }
    cancelTimers();
}

void TextInserter::watch(Selection& selection) {
    selection.owner.onTextRequested = [this, &selection](unsigned long requestor) {
        textRequested(selection, requestor);
    };
    selection.owner.onLost = [this, &selection] { lost(selection); };
}

InsertionResult TextInserter::insert(const std::string& rawText) {
    // No control character reaches the target (the callers store the text cleaned the same way).
    const std::string text = text::pastable(rawText);
    // Into what is in front now, as it is: nothing to activate.
    auto front = tracker_ ? tracker_->frontmost() : std::nullopt;
    if (!canPasteInto(front)) return leaveOnClipboard(text, InsertionError::Kind::clipboardFailed);
    return insertViaClipboard(text, front);
}

void TextInserter::insert(const std::string& text, const std::optional<FrontApplication>& target, Done done) {
    if (!target) {
        InsertionResult result = insert(text);
        if (done) done(std::move(result));
        return;
    }
    queue_.push_back(Request{text::pastable(text), target, std::move(done)});
    runQueue();
}

void TextInserter::runQueue() {
    // A caller told of its result may insert again: that insertion queues, and this loop takes it.
    if (running_) return;
    running_ = true;
    while (!queue_.empty() && !focusTimer_) {
        const Request& request = queue_.front();
        // A target whose chord pastes a selection we cannot set would paste something else.
        if (!canPasteInto(request.target)) {
            complete(leaveOnClipboard(request.text, InsertionError::Kind::clipboardFailed));
            continue;
        }
        const Focus focus = startFocus(request);
        if (focus == Focus::waiting) break;
        completeFocused(focus == Focus::ready);
    }
    running_ = false;
}

bool TextInserter::isActive(unsigned long window) {
    auto front = tracker_->frontmost();
    return front && front->window == window;
}

TextInserter::Focus TextInserter::startFocus(const Request& request) {
    const unsigned long window = request.target->window;
    if (!tracker_ || !window) return Focus::ready; // nothing to activate with: the focus stays where it is
    if (tracker_->isFocused(window)) return Focus::ready;
    if (!isActive(window) && !tracker_->activateWindow(window)) return Focus::failed;
    if (tracker_->isFocused(window)) return Focus::ready;
    // The window manager makes the window active and gives it the focus in separate steps: wait
    // for both, and settle for the active window alone when the focus is never seen inside it.
    focusDeadline_ = clock_.now() + activationWaitSeconds;
    focusTimer_ = clock_.singleShot(focusCheckSeconds, [this] { focusStep(); });
    return Focus::waiting;
}

void TextInserter::focusStep() {
    if (queue_.empty()) {
        focusTimer_.reset();
        return;
    }
    const Request& request = queue_.front();
    const unsigned long window = request.target->window;
    const bool focused = tracker_->isFocused(window);
    if (!focused && clock_.now() < focusDeadline_) {
        focusTimer_ = clock_.singleShot(focusCheckSeconds, [this] { focusStep(); });
        return;
    }
    const bool ready = focused || isActive(window);
    std::unique_ptr<Timer> ended = std::move(focusTimer_); // this step's own timer, gone after it
    completeFocused(ready);
    runQueue();
}

void TextInserter::completeFocused(bool targetUp) {
    const Request& request = queue_.front();
    complete(targetUp ? insertViaClipboard(request.text, request.target)
                      : leaveOnClipboard(request.text, InsertionError::Kind::noFocusedElement));
}

void TextInserter::complete(InsertionResult result) {
    Done done = std::move(queue_.front().done);
    queue_.pop_front();
    if (done) done(std::move(result));
}

void TextInserter::restorePendingClipboardNow() {
    if (restorePending()) restore();
}

bool TextInserter::canPasteInto(const std::optional<FrontApplication>& target) const {
    const PasteChord chord = pasteChordForWindowClass(target ? target->wmClass : std::string());
    return selectionPastedBy(chord) != ClipboardSelection::primary || primary_.has_value();
}

InsertionResult TextInserter::leaveOnClipboard(const std::string& text, InsertionError::Kind kind) {
    // The user's earlier contents are not brought back over it.
    forget(clipboard_);
    clipboard_.owner.own(QByteArray::fromStdString(text));
    return InsertionResult::failure(kind);
}

InsertionResult TextInserter::insertViaClipboard(const std::string& text,
                                                 const std::optional<FrontApplication>& target) {
    const PasteChord chord = pasteChordForWindowClass(target ? target->wmClass : std::string());
    Selection* pasted = &clipboard_;
    if (selectionPastedBy(chord) == ClipboardSelection::primary) pasted = primary_ ? &*primary_ : nullptr;
    if (!pasted) return leaveOnClipboard(text, InsertionError::Kind::clipboardFailed);
    const QByteArray bytes = QByteArray::fromStdString(text);

    // While a restore is pending the selection holds our previous transcript: the user's contents
    // taken then stay the ones to give back.
    takeSnapshot(clipboard_);
    if (pasted != &clipboard_) takeSnapshot(*pasted);
    if (!clipboard_.owner.own(bytes)) {
        forget(clipboard_);
        return InsertionResult::failure(InsertionError::Kind::clipboardFailed);
    }
    if (pasted != &clipboard_ && !pasted->owner.own(bytes)) {
        forget(*pasted);
        return leaveOnClipboard(text, InsertionError::Kind::clipboardFailed);
    }
    readerWindow_ = target ? target->window : 0;
    if (!keys_.sendPaste(chord)) {
        // The text stays where it was put; the old contents are not restored.
        forget(clipboard_);
        forget(*pasted);
        return InsertionResult::failure(InsertionError::Kind::simulationFailed);
    }
    clipboard_.pending = true;
    pasted->pending = true;
    cancelTimers();
    safetyTimer_ = clock_.singleShot(restoreSafetySeconds, [this] { restore(); });
    return InsertionResult::success();
}

void TextInserter::takeSnapshot(Selection& selection) {
    if (selection.pending) return;
    if (selection.owner.owns()) {
        selection.snapshot = {{QStringLiteral("text/plain"), selection.owner.text()}}; // our last text, left there
        selection.complete = true;
        return;
    }
    ClipboardRead read = selection.store.snapshot();
    selection.snapshot = std::move(read.formats);
    selection.complete = read.complete;
}

void TextInserter::forget(Selection& selection) {
    selection.pending = false;
    selection.snapshot.clear();
    selection.complete = true;
    // With no selection left to give back, its timers have nothing to do.
    if (!restorePending()) cancelTimers();
}

void TextInserter::textRequested(Selection& selection, unsigned long requestor) {
    if (!selection.pending) return;
    // Only the target's own read is the paste; anyone else (a clipboard-history tool reads every
    // new selection at once) may read as often as it likes.
    if (readerWindow_ && !selection.owner.requestorBelongsTo(requestor, readerWindow_)) return;
    // Each request restarts the grace time: a client may ask more than once.
    graceTimer_ = clock_.singleShot(restoreGraceSeconds, [this] { restore(); });
}

void TextInserter::lost(Selection& selection) {
    // Someone else changed the selection: theirs wins, nothing is restored there.
    forget(selection);
}

void TextInserter::restore() {
    cancelTimers();
    std::optional<ContentsLoss> loss;
    for (Selection* s : {&clipboard_, primary_ ? &*primary_ : nullptr}) {
        if (!s || !s->pending) continue;
        s->pending = false;
        ClipboardSnapshot snap = std::move(s->snapshot);
        s->snapshot.clear();
        const bool complete = std::exchange(s->complete, true);
        if (!s->owner.owns()) continue; // someone else's contents are there now
        // With nothing to give back, the transcript stays on the selection.
        if (!snap.empty()) s->store.restore(snap);
        if (!complete && loss != ContentsLoss::whole) loss = snap.empty() ? ContentsLoss::whole : ContentsLoss::part;
    }
    if (loss && onContentsNotKept) onContentsNotKept(*loss);
}

void TextInserter::cancelTimers() {
    graceTimer_.reset();
    safetyTimer_.reset();
}

} // namespace talvora
