#include "output/insert/PasteRoad.h"

#include "base/Clock.h"
#include "base/Utf8Text.h"
#include "output/insert/PasteChordChoice.h"
#include "platform/Platform.h"

#include <algorithm>
#include <utility>

namespace talvora {

namespace {
// A target known by its process alone gets this long to come up after it was asked to.
constexpr double pidActivationSeconds = 0.12;
} // namespace

std::string InsertionError::description() const {
    switch (kind_) {
    case Kind::unknown: return message_;
    case Kind::noFocusedElement: return "No text field is focused";
    case Kind::notEditable: return "The focused element is not editable";
    case Kind::accessibilityDenied: return "Pasting needs XTest key synthesis, which this display does not offer";
    case Kind::clipboardFailed: return "Failed to access clipboard";
    case Kind::simulationFailed: return "Failed to simulate keyboard input";
    case Kind::keyboardHeld: return "Another program holds the keyboard (a locked screen or an open menu)";
    }
    return {};
}

PasteRoad::PasteRoad(FrontApplicationTracker* windows)
    : ownedStore_(platform().clipboardStore(ClipboardSelection::clipboard)),
      ownedPrimaryStore_(platform().clipboardStore(ClipboardSelection::primary)),
      ownedOwner_(platform().clipboardOwner(ClipboardSelection::clipboard)),
      ownedPrimaryOwner_(platform().clipboardOwner(ClipboardSelection::primary)),
      ownedKeys_(platform().pasteKeystroke()), clipboard_(*ownedStore_, *ownedOwner_), keys_(*ownedKeys_),
      clock_(Clock::system()), windows_(windows) {
    if (ownedPrimaryStore_ && ownedPrimaryOwner_) primary_.emplace(*ownedPrimaryStore_, *ownedPrimaryOwner_);
    watch(clipboard_);
    if (primary_) watch(*primary_);
}

PasteRoad::PasteRoad(ClipboardStore& store, ClipboardOwner& owner, PasteKeystroke& keys, Clock& clock,
                     FrontApplicationTracker* windows, PrimarySelectionParts primary)
    : clipboard_(store, owner), keys_(keys), clock_(clock), windows_(windows) {
    if (primary.store && primary.owner) primary_.emplace(*primary.store, *primary.owner);
    watch(clipboard_);
    if (primary_) watch(*primary_);
}

PasteRoad::~PasteRoad() {
    *alive_ = false; // reads still on their way find nobody
    for (Selection* s : {&clipboard_, primary_ ? &*primary_ : nullptr}) {
        if (!s) continue;
        s->owner.onTextRequested = nullptr;
        s->owner.onLost = nullptr;
    }
}

void PasteRoad::watch(Selection& selection) {
    selection.owner.onTextRequested = [this, &selection](unsigned long requestor) {
        textRequested(selection, requestor);
    };
    selection.owner.onLost = [this, &selection] { lost(selection); };
}

bool PasteRoad::ownWindow(const FrontApplication& app) const { return isOwnWindow ? isOwnWindow(app) : app.ours; }

bool PasteRoad::restorePending() const { return clipboard_.pending || (primary_ && primary_->pending); }

PasteChord PasteRoad::chordFor(const std::optional<FrontApplication>& target) const {
    const std::string wmClass = target ? target->wmClass : std::string();
    if (wmClass.empty() && !primary_) return PasteChord::ctrlV;
    return pasteChordForWindowClass(wmClass);
}

bool PasteRoad::canPasteInto(const std::optional<FrontApplication>& target) const {
    const PasteChord chord = chordFor(target);
    return selectionPastedBy(chord) != ClipboardSelection::primary || primary_.has_value();
}

PasteRoad::Selection* PasteRoad::pastedSelection(const Paste& paste) {
    const PasteChord chord = chordFor(paste.target);
    if (selectionPastedBy(chord) == ClipboardSelection::primary) return primary_ ? &*primary_ : nullptr;
    return &clipboard_;
}

void PasteRoad::paste(const std::string& text, const std::optional<FrontApplication>& target, Done done, Place place,
                      double delaySeconds) {
    // No control character reaches the target (the callers store the text cleaned the same way).
    std::string clean = text::pastable(text);
    if (quitting_) {
        // No chord once the quit has begun: the text is left for the user.
        leaveAtQuit(clean);
        if (done) done(InsertionResult::failure(InsertionError::Kind::noFocusedElement));
        return;
    }
    auto it = std::find_if(queue_.begin(), queue_.end(),
                           [place](const Paste& p) { return place && p.place == place && !p.filled; });
    if (it == queue_.end()) {
        // No place taken, or the texts behind it went first: it follows the others.
        queue_.push_back(Paste{});
        it = std::prev(queue_.end());
    }
    it->text = std::move(clean);
    it->target = target;
    it->done = std::move(done);
    it->filled = true;
    it->notBefore = clock_.now() + std::max(0.0, delaySeconds);
    kick();
}

PasteRoad::Place PasteRoad::reserve() {
    const Place place = ++lastPlace_;
    if (quitting_) return place;
    Paste p;
    p.place = place;
    p.filled = false;
    queue_.push_back(std::move(p));
    return place;
}

void PasteRoad::vacate(Place place) {
    auto it = std::find_if(queue_.begin(), queue_.end(),
                           [place](const Paste& p) { return place && p.place == place && !p.filled; });
    if (it == queue_.end()) return;
    queue_.erase(it);
    kick();
}

bool PasteRoad::anyFilled() const {
    return std::any_of(queue_.begin(), queue_.end(), [](const Paste& p) { return p.filled; });
}

bool PasteRoad::underWay() const { return anyFilled(); }

void PasteRoad::kick() {
    if (quitting_ || queue_.empty()) return;
    Paste& front = queue_.front();
    if (front.stage != Stage::queued) return; // under way
    if (!front.filled) {
        // A text still being recognised keeps its turn; the texts behind it wait, but not forever.
        if (anyFilled() && !orderTimer_)
            orderTimer_ = clock_.singleShot(orderWaitSeconds, [this] {
                std::unique_ptr<Timer> ended = std::move(orderTimer_);
                orderWaitEnded();
            });
        return;
    }
    orderTimer_.reset();
    if (startTimer_) return; // its start is on its way
    // On the loop, so the caller hears the outcome after its call returns.
    startTimer_ = clock_.singleShot(std::max(0.0, front.notBefore - clock_.now()), [this] {
        std::unique_ptr<Timer> ended = std::move(startTimer_);
        if (!queue_.empty() && queue_.front().stage == Stage::queued && queue_.front().filled) startFront();
    });
}

void PasteRoad::orderWaitEnded() {
    // The places ahead of the first text go behind it: their texts, when they come, go last.
    while (!queue_.empty() && !queue_.front().filled) queue_.pop_front();
    kick();
}

void PasteRoad::leaveAtQuit(const std::string& text) {
    ++notPastedAtQuit_;
    // The newest text not pasted is what the user finds on the clipboard; theirs is not brought
    // back over it.
    forget(clipboard_);
    if (primary_) forget(*primary_);
    putText(clipboard_, QByteArray::fromStdString(text));
}

void PasteRoad::startFront() {
    if (quitting_ || queue_.empty() || !queue_.front().filled) return;
    Paste& front = queue_.front();
    const unsigned long long turn = ++turn_;
    front.stage = Stage::reading;
    // A target whose chord pastes a selection we cannot set would paste something else.
    Selection* pasted = pastedSelection(front);
    if (!pasted || !canPasteInto(front.target)) {
        leaveOnClipboard(InsertionError::Kind::clipboardFailed);
        endFront();
        return;
    }
    std::vector<Selection*> toRead{&clipboard_};
    if (pasted != &clipboard_) toRead.push_back(pasted);
    std::vector<Selection*> foreign;
    for (Selection* s : toRead) {
        s->read = true;
        s->complete = true;
        if (s->owner.owns() && !s->gaveWay) {
            s->snapshot = {{QStringLiteral("text/plain"), s->owner.text()}}; // our last text, left there
            continue;
        }
        foreign.push_back(s);
    }
    front.readsLeft = int(foreign.size());
    if (foreign.empty()) {
        raiseFront();
        return;
    }
    // Off the main thread; the answer comes on it, maybe within the call.
    for (Selection* s : foreign) {
        std::weak_ptr<bool> alive = alive_;
        s->store.read([this, alive, s, turn](ClipboardRead read) {
            if (alive.expired() || turn != turn_ || quitting_) return;
            readDone(*s, std::move(read), turn);
        });
    }
}

void PasteRoad::readDone(Selection& selection, ClipboardRead read, unsigned long long) {
    selection.snapshot = std::move(read.formats);
    selection.complete = read.complete;
    if (queue_.empty() || --queue_.front().readsLeft > 0) return;
    raiseFront();
}

void PasteRoad::raiseFront() {
    Paste& front = queue_.front();
    front.stage = Stage::focusing;
    settledActive_ = false;
    if (!windows_ || !front.target) {
        sendFront();
        return;
    }
    const FrontApplication& target = *front.target;
    // What the user had in front: it comes back after the last paste of this run.
    if (!placeKnown_) {
        auto now = windows_->frontmost();
        usersPlace_ = now && now->window ? now : std::nullopt;
        placeKnown_ = true;
    }
    if (!target.window) {
        // Known by its process alone: asked to come up, then given a moment.
        if (target.pid) windows_->activate(target.pid);
        focusTimer_ = clock_.singleShot(pidActivationSeconds, [this] {
            std::unique_ptr<Timer> ended = std::move(focusTimer_);
            sendFront();
        });
        return;
    }
    raisedThisRun_.insert(target.window);
    if (windows_->isFocused(target.window)) {
        sendFront();
        return;
    }
    auto now = windows_->frontmost();
    if (!now || now->window != target.window) {
        ourRaises_.insert(target.window);
        if (!windows_->activateWindow(target.window)) {
            ourRaises_.erase(ourRaises_.find(target.window));
            leaveOnClipboard(InsertionError::Kind::noFocusedElement);
            endFront();
            return;
        }
    }
    if (windows_->isFocused(target.window)) {
        sendFront();
        return;
    }
    // The window manager makes the window active and gives it the focus in separate steps: wait
    // for both, and settle for the active window alone when the focus is never seen inside it.
    focusDeadline_ = clock_.now() + activationWaitSeconds;
    focusTimer_ = clock_.singleShot(focusCheckSeconds, [this] { focusStep(); });
}

void PasteRoad::focusStep() {
    std::unique_ptr<Timer> ended = std::move(focusTimer_); // this step's own timer, gone after it
    if (queue_.empty() || quitting_) return;
    const unsigned long window = queue_.front().target->window;
    const bool focused = windows_->isFocused(window);
    if (!focused && clock_.now() < focusDeadline_) {
        focusTimer_ = clock_.singleShot(focusCheckSeconds, [this] { focusStep(); });
        return;
    }
    auto now = windows_->frontmost();
    if (focused || (now && now->window == window)) {
        settledActive_ = !focused;
        sendFront();
        return;
    }
    leaveOnClipboard(InsertionError::Kind::noFocusedElement);
    endFront();
}

void PasteRoad::sendFront() {
    if (quitting_) return;
    Paste& front = queue_.front();
    Selection* pasted = pastedSelection(front);
    const QByteArray bytes = QByteArray::fromStdString(front.text);
    if (!putText(clipboard_, bytes)) {
        forget(clipboard_);
        tell(front, InsertionResult::failure(InsertionError::Kind::clipboardFailed));
        endFront();
        return;
    }
    if (pasted != &clipboard_ && !putText(*pasted, bytes)) {
        leaveOnClipboard(InsertionError::Kind::clipboardFailed);
        endFront();
        return;
    }
    clipboard_.pending = true;
    pasted->pending = true;
    // Where the owner cannot name its readers, a clipboard manager reads the new selection now,
    // before the chord, and so is told apart from the target.
    const double settle =
        std::max({clipboard_.owner.settleSeconds(), pasted->owner.settleSeconds(), keys_.settleSeconds()});
    settledBeforeChord_ = settle > 0;
    if (settle <= 0) {
        sendChord();
        return;
    }
    chordTimer_ = clock_.singleShot(settle, [this] {
        std::unique_ptr<Timer> ended = std::move(chordTimer_);
        sendChord();
    });
}

void PasteRoad::sendChord() {
    if (quitting_ || queue_.empty()) return;
    Paste& front = queue_.front();
    Selection* pasted = pastedSelection(front);
    const PasteChord chord = chordFor(front.target);

    // Right before the chord: the keys reach the target only when it still has the focus and no
    // other client holds the keyboard. A click elsewhere meanwhile gets nothing typed into it.
    std::optional<FrontApplication> reader = front.target;
    if (windows_) {
        auto now = windows_->frontmost();
        if (reader && reader->window) {
            const bool up = windows_->isFocused(reader->window) ||
                            (settledActive_ && now && now->window == reader->window);
            if (!up) {
                leaveOnClipboard(InsertionError::Kind::noFocusedElement);
                endFront();
                return;
            }
        } else if (!reader) {
            reader = now; // into what is in front now, as it is
            // Where the desktop never says what is in front, the focus is the place.
            if (!reader && windows_->seesFrontWindow()) {
                leaveOnClipboard(InsertionError::Kind::noFocusedElement); // the empty desktop
                endFront();
                return;
            }
        }
    }
    if (!keys_.keyboardFree()) {
        leaveOnClipboard(InsertionError::Kind::keyboardHeld);
        endFront();
        return;
    }
    // Only the target's own client's reads are the paste (without a window known: anyone's).
    readerWindow_ = reader ? reader->window : 0;
    clipboard_.owner.beforeChord();
    if (pasted != &clipboard_) pasted->owner.beforeChord();
    // A read before the keys reach the desktop is nobody's paste (a clipboard manager's at once),
    // unless the text stood alone on the clipboard for the settle time, when such reads came first.
    chordDelivered_ = settledBeforeChord_;
    if (!keys_.sendPaste(chord)) {
        // The text stays where it was put; the old contents are not restored.
        forget(clipboard_);
        forget(*pasted);
        tell(front, InsertionResult::failure(InsertionError::Kind::simulationFailed));
        endFront();
        return;
    }
    front.stage = Stage::waitingForRead;
    chordSentAt_ = clock_.now();
    keys_.afterSent([this, turn = turn_, alive = std::weak_ptr<bool>(alive_)] {
        if (!alive.expired() && turn == turn_) chordDelivered_ = true;
    });
    readTimer_ = clock_.singleShot(targetReadSeconds, [this] { targetNeverRead(); });
}

void PasteRoad::leaveOnClipboard(InsertionError::Kind kind) {
    Paste& front = queue_.front();
    // The user's earlier contents are not brought back over it.
    forget(clipboard_);
    if (primary_) forget(*primary_);
    const QByteArray bytes = QByteArray::fromStdString(front.text);
    if (!clipboard_.owner.owns() || clipboard_.gaveWay || clipboard_.owner.text() != bytes) putText(clipboard_, bytes);
    tell(front, InsertionResult::failure(kind));
}

bool PasteRoad::putText(Selection& selection, const QByteArray& bytes) {
    selection.gaveWay = false;
    return selection.owner.own(bytes);
}

void PasteRoad::tell(Paste& paste, InsertionResult result) {
    if (paste.told) return;
    paste.told = true;
    Done done = std::move(paste.done);
    if (done) done(std::move(result));
}

void PasteRoad::textRequested(Selection& selection, unsigned long requestor) {
    if (!selection.pending || queue_.empty()) return;
    Paste& front = queue_.front();
    if (front.stage != Stage::waitingForRead && front.stage != Stage::read) return;
    if (!chordDelivered_) return;
    // Only the target's read is the paste; anyone else (a clipboard manager reads every new
    // selection at once) may read as often as it likes.
    if (readerWindow_ && !selection.owner.requestorBelongsTo(requestor, readerWindow_)) {
        // A program whose clipboard runs on a connection of its own reads from a window of another
        // client. A read right after the chord that is not the clipboard manager's may be it: the
        // text counts as pasted, but as it may as well be a clipboard history's read, the user's
        // contents come back only once the target's own client has read or its wait is over.
        if (front.stage == Stage::waitingForRead && !front.told && clock_.now() - chordSentAt_ <= chordReadSeconds &&
            !selection.owner.isClipboardManager(requestor))
            tell(front, InsertionResult::success());
        return;
    }
    if (front.stage == Stage::waitingForRead) {
        front.stage = Stage::read;
        readTimer_.reset();
        const std::optional<FrontApplication> target = front.target;
        tell(front, InsertionResult::success());
        // The last text is in its window: the front goes back to the user now, not after the
        // restore's grace time.
        if (std::none_of(std::next(queue_.begin()), queue_.end(), [](const Paste& p) { return p.filled; }))
            endRun(target);
    }
    // Each request restarts the grace time: a client may ask more than once.
    graceTimer_ = clock_.singleShot(restoreGraceSeconds, [this] {
        std::unique_ptr<Timer> ended = std::move(graceTimer_);
        restore();
        endFront();
    });
}

void PasteRoad::lost(Selection& selection) {
    // Someone else changed the selection while our text was on it: theirs wins, nothing is
    // restored there. (Before that, a loss is the restore of our own giving way.)
    if (selection.pending) forget(selection);
}

void PasteRoad::targetNeverRead() {
    std::unique_ptr<Timer> ended = std::move(readTimer_);
    if (queue_.empty()) return;
    if (queue_.front().told) {
        // Read right after the chord by a reader not told apart from the target: its wait is over,
        // the user's contents come back.
        restore();
        endFront();
        return;
    }
    // The user's contents stay away: a late read gets the text, never what the user had.
    forget(clipboard_);
    if (primary_) forget(*primary_);
    tell(queue_.front(), InsertionResult::failure(InsertionError::Kind::notEditable));
    endFront();
}

void PasteRoad::forget(Selection& selection) {
    selection.pending = false;
    selection.read = false;
    selection.snapshot.clear();
    selection.complete = true;
}

void PasteRoad::restore() {
    std::optional<ContentsLoss> loss;
    for (Selection* s : {&clipboard_, primary_ ? &*primary_ : nullptr}) {
        if (!s || !s->pending) continue;
        ClipboardSnapshot snap = std::move(s->snapshot);
        const bool complete = s->complete;
        forget(*s);
        if (!s->owner.owns()) continue; // someone else's contents are there now
        // With nothing to give back, the transcript stays on the selection.
        if (!snap.empty()) {
            s->store.restore(snap);
            s->gaveWay = true; // the user's contents took over, whatever the owner has heard yet
        }
        if (!complete && loss != ContentsLoss::whole) loss = snap.empty() ? ContentsLoss::whole : ContentsLoss::part;
    }
    if (loss && onContentsNotKept) onContentsNotKept(*loss);
}

void PasteRoad::endFront() {
    if (queue_.empty()) return;
    readTimer_.reset();
    graceTimer_.reset();
    focusTimer_.reset();
    chordTimer_.reset();
    Paste ended = std::move(queue_.front());
    queue_.pop_front();
    ++turn_;
    readerWindow_ = 0;
    settledActive_ = false;
    if (quitting_) return;
    if (!anyFilled()) endRun(ended.target);
    kick();
}

void PasteRoad::endRun(const std::optional<FrontApplication>& lastTarget) {
    const bool known = std::exchange(placeKnown_, false);
    const auto users = std::exchange(usersPlace_, std::nullopt);
    ourRaises_.clear();
    raisedThisRun_.clear();
    // Only a window of another program that the user went to while the text was on its way: our
    // own windows were left by the hold, and a window that was the target needs nothing.
    if (known && users && windows_ && !ownWindow(*users) && lastTarget && lastTarget->window &&
        users->window != lastTarget->window) {
        const auto now = windows_->frontmost();
        if (now && now->window == lastTarget->window) windows_->activateWindow(users->window);
    }
    // The holds that waited for the pastes raise their windows now, those still wanted.
    auto raises = std::move(raises_);
    raises_.clear();
    for (auto& r : raises)
        if (!r.stillWanted || r.stillWanted()) raise(r.target);
    auto waiting = std::move(afterPastes_);
    afterPastes_.clear();
    for (auto& fn : waiting) fn();
}

void PasteRoad::raise(const FrontApplication& target) {
    if (!windows_) return;
    // The very window the hold started in, never another window of its program; by process only
    // when the window is not known.
    if (target.window)
        windows_->activateWindow(target.window);
    else if (target.pid)
        windows_->activate(target.pid);
}

void PasteRoad::raiseAfterPastes(const FrontApplication& target, std::function<bool()> stillWanted) {
    if (quitting_) return;
    if (!underWay()) {
        if (!stillWanted || stillWanted()) raise(target);
        return;
    }
    raises_.push_back({target, std::move(stillWanted)});
}

void PasteRoad::afterPastes(std::function<void()> fn) {
    if (quitting_) return;
    if (!underWay()) {
        fn();
        return;
    }
    afterPastes_.push_back(std::move(fn));
}

void PasteRoad::windowActivated(const FrontApplication& app) {
    if (auto it = ourRaises_.find(app.window); it != ourRaises_.end()) {
        ourRaises_.erase(it); // the activation our own raise asked for
        return;
    }
    if (!underWay() || !app.window || ownWindow(app)) return;
    // Where the user went while the text is on its way (the pasted window too, clicked back into).
    usersPlace_ = app;
    placeKnown_ = true;
}

std::optional<FrontApplication> PasteRoad::usersFront(const std::optional<FrontApplication>& front) const {
    if (!underWay() || !placeKnown_ || !front) return front;
    // A window raised for the pastes is in front: the user's own place is what counts.
    if (raisedThisRun_.count(front->window) && (!usersPlace_ || usersPlace_->window != front->window))
        return usersPlace_;
    return front;
}

void PasteRoad::beginQuit() {
    if (quitting_) return;
    quitting_ = true;
    startTimer_.reset();
    focusTimer_.reset();
    orderTimer_.reset();
    chordTimer_.reset();
    auto notUnderWay = [](const Paste& p) {
        return p.filled && (p.stage == Stage::queued || p.stage == Stage::reading || p.stage == Stage::focusing);
    };
    const std::string* newest = nullptr;
    for (auto& p : queue_)
        if (notUnderWay(p)) newest = &p.text;
    if (!queue_.empty()) {
        Paste& front = queue_.front();
        if (front.stage == Stage::read) {
            // The target has its text: the user's contents come back now.
            graceTimer_.reset();
            restore();
        } else if (front.stage == Stage::waitingForRead) {
            // The target may still read: it keeps its text, nothing of the user's comes back.
            readTimer_.reset();
            forget(clipboard_);
            if (primary_) forget(*primary_);
        }
    }
    std::size_t left = 0;
    for (auto& p : queue_)
        if (notUnderWay(p)) ++left;
    if (newest) {
        leaveAtQuit(*newest);
        notPastedAtQuit_ += left - 1;
    }
    auto dropped = std::move(queue_);
    queue_.clear();
    raises_.clear();
    afterPastes_.clear();
    for (auto& p : dropped)
        if (notUnderWay(p)) tell(p, InsertionResult::failure(InsertionError::Kind::noFocusedElement));
}

std::size_t PasteRoad::quit() {
    beginQuit();
    return std::exchange(notPastedAtQuit_, 0);
}

bool PasteRoad::handOff(double seconds) {
    // One owner, one hand-off: what the store serves for us is given up to our owner (and the
    // store asks the manager nothing itself later).
    if (clipboard_.owner.owns() && !clipboard_.gaveWay) {
        // Our own text (the store's belief that it owns the clipboard is out of date): taken
        // again, in case the store's giving up reached the server after our taking.
        clipboard_.store.giveUp();
        if (!clipboard_.owner.own(clipboard_.owner.text())) return false;
    } else {
        std::optional<ClipboardSnapshot> held = clipboard_.store.release();
        if (!held || held->empty() || !clipboard_.owner.ownContents(*held)) return false; // another client's, or none
    }
    return clipboard_.owner.handOff(seconds);
}

} // namespace talvora
