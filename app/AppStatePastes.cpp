// The controller's side of the pastes: the paste road is built here, its outcomes reach the user
// from here, and the hold and the rewrite queue reach it through these forwards.

#include "app/AppState.h"
#include "app/AppStateImpl.h"

#include "base/Clock.h"
#include "core/AppLogger.h"
#include "core/PermissionManager.h"
#include "output/insert/PasteRoad.h"

#include <QList>
#include <QString>

#include <algorithm>

namespace talvora {

namespace {
std::string firstCharacters(const std::string& text, size_t n) {
    const QList<uint> scalars = QString::fromStdString(text).toUcs4();
    if (static_cast<size_t>(scalars.size()) <= n) return text;
    return QString::fromUcs4(reinterpret_cast<const char32_t*>(scalars.data()), static_cast<qsizetype>(n))
        .toStdString();
}
} // namespace

void AppState::setupPasteRoad() {
    pasteRoad_ = services_.makePasteRoad ? services_.makePasteRoad(frontApps_.get()) : nullptr;
    if (!pasteRoad_) return;
    pasteRoad_->isOwnWindow = [this](const FrontApplication& app) { return isOwnWindow(app); };
    pasteRoad_->onContentsNotKept = lifetime_.guard([this](PasteRoad::ContentsLoss loss) {
        clipboardNotKeptWhole(loss == PasteRoad::ContentsLoss::whole);
    });
}

void AppState::insertText(const std::string& text, const std::optional<FrontApplication>& target) {
    insertTextThen(text, target, nullptr);
}

unsigned long long AppState::reservePastePlace() { return pasteRoad_ ? pasteRoad_->reserve() : 0; }

void AppState::vacatePastePlace(unsigned long long place) {
    if (pasteRoad_) pasteRoad_->vacate(place);
}

void AppState::insertTextThen(const std::string& text, const std::optional<FrontApplication>& target,
                              std::function<void(bool inserted)> then, unsigned long long place, double delaySeconds) {
    if (!pasteRoad_) { // nothing to paste with, and nothing went wrong
        if (then) then(true);
        return;
    }
    pasteRoad_->paste(text, target, lifetime_.guard([this, text, then](InsertionResult result) {
        // Quitting: the road says in the log what was not pasted; nobody is told here.
        if (!shutDown_) {
            if (result.isSuccess()) {
                showDictationNotification("Inserted", firstCharacters(text, 50));
            } else {
                const InsertionError& error = *result.error();
                // The text waits on the clipboard for the user.
                if (services_.putOnClipboard) services_.putOnClipboard(text);
                showNotification("Copied to Clipboard", error.description(), true);
                showDeliveryBubble(error.description(), talvora::OverlayKind::error, true,
                                   std::string("Copied to Clipboard"));
                if (error.kind() == InsertionError::Kind::accessibilityDenied)
                    permissions_.requestAccessibilityPermission();
            }
        }
        if (then) then(result.isSuccess());
    }),
                      place, delaySeconds);
}

void AppState::afterPastes(std::function<void()> fn) {
    if (!pasteRoad_) {
        fn();
        return;
    }
    pasteRoad_->afterPastes(std::move(fn));
}

void AppState::raiseAfterPastes(const FrontApplication& target, std::function<bool()> stillWanted) {
    if (pasteRoad_)
        pasteRoad_->raiseAfterPastes(target, std::move(stillWanted));
    else if (stillWanted())
        activateTarget(target);
}

std::optional<FrontApplication> AppState::usersFront(const std::optional<FrontApplication>& front) const {
    return pasteRoad_ ? pasteRoad_->usersFront(front) : front;
}

void AppState::endPastesForQuit(double seconds) {
    if (!pasteRoad_) return;
    if (const std::size_t left = pasteRoad_->quit())
        logInfo("shutdown: " + std::to_string(left) + (left == 1 ? " text" : " texts") +
                " not pasted; the newest is left on the clipboard");
    // A clipboard manager answers in moments, and without its copy what we hold is gone with us:
    // it gets its moments also when the quit's bound is spent (a recognition ran up to it).
    constexpr double handOffAtLeastSeconds = 1.0;
    if (pasteRoad_->handOff(std::max(seconds, handOffAtLeastSeconds)))
        logInfo("shutdown: the clipboard manager took the clipboard");
}

void AppState::showDeliveryBubble(const std::string& text, OverlayKind kind, bool autoHide,
                                  const std::optional<std::string>& tip) {
    // A hold that records keeps its bubble: the overlay shows this once the hold lets it go.
    overlay_.show(text, kind, autoHide, false, tip);
}

void AppState::scheduleOnce(double seconds, std::function<void()> fn) {
    auto& timers = impl_->insertTimers;
    timers.erase(std::remove_if(timers.begin(), timers.end(), [](const auto& t) { return !t || !t->isActive(); }),
                 timers.end());
    timers.push_back(clock_.singleShot(seconds, std::move(fn)));
}

} // namespace talvora
