// The pastes: one at a time into their windows, in the order asked.

#include "app/AppState.h"
#include "app/AppStateImpl.h"

#include "base/Clock.h"
#include "core/AppLogger.h"
#include "core/PermissionManager.h"
#include "output/insert/TextInserter.h"

#include <QString>

#include <algorithm>
#include <memory>
#include <vector>

namespace talvora {

namespace {

std::string firstCharacters(const std::string& text, size_t n) {
    const QList<uint> scalars = QString::fromStdString(text).toUcs4();
    if (static_cast<size_t>(scalars.size()) <= n) return text;
    return QString::fromUcs4(reinterpret_cast<const char32_t*>(scalars.data()), static_cast<qsizetype>(n))
        .toStdString();
}

} // namespace

void AppState::insertText(const std::string& text, const std::optional<FrontApplication>& target) {
    insertTextThen(text, target, nullptr);
}

void AppState::insertTextThen(const std::string& text, const std::optional<FrontApplication>& target,
                              std::function<void(bool inserted)> then) {
    auto finished = [this, text, then](const InsertionResult& result) {
        if (result.isSuccess()) {
            showDictationNotification("Inserted", firstCharacters(text, 50));
        } else {
            const InsertionError& error = *result.error();
            if (services_.putOnClipboard) services_.putOnClipboard(text);
            showNotification("Copied to Clipboard", error.description(), true);
            // Not inserted: why, and that the text waits on the clipboard.
            showDeliveryBubble(error.description(), talvora::OverlayKind::error, true,
                               std::string("Copied to Clipboard"));
            if (error.kind() == InsertionError::Kind::accessibilityDenied)
                permissions_.requestAccessibilityPermission();
        }
        if (then) then(result.isSuccess());
    };
    impl_->pastes.push_back({text, target, std::move(finished), std::move(then)});
    if (!impl_->pasteUnderWay) startNextPaste();
}

void AppState::startNextPaste() {
    if (impl_->pastes.empty()) {
        // Every paste is in its window: the holds that waited for that raise theirs now.
        auto waiting = std::move(impl_->afterPastes);
        impl_->afterPastes.clear();
        for (auto& fn : waiting) fn();
        return;
    }
    impl_->pasteUnderWay = true;
    auto paste = [this] {
        const Impl::Paste& next = impl_->pastes.front();
        if (!textInserter_) { // nothing to paste with, and nothing went wrong
            pasteEnded(std::nullopt);
            return;
        }
        // Into the hold's own window: the inserter brings it back to the front when something
        // else came up meanwhile (waiting for it on the main loop), and pastes nowhere when it
        // cannot.
        textInserter_->insert(next.text, next.target,
                              lifetime_.guard([this](const InsertionResult& result) { pasteEnded(result); }));
    };
    const std::optional<FrontApplication> target = impl_->pastes.front().target;
    if (!target) {
        paste();
        return;
    }
    // What the user had in front: a key-down while this paste is under way targets it, not the
    // window raised here, and it comes back after the last paste. A paste queued behind another
    // keeps what the user had before the first one.
    if (!impl_->frontBeforePaste) impl_->frontBeforePaste = frontApps_ ? frontApps_->frontmost() : std::nullopt;
    if (target->window) impl_->raisedForPastes.insert(target->window);
    activateTarget(*target);
    scheduleOnce(activationWaitSeconds, lifetime_.guard(paste));
}

void AppState::pasteEnded(const std::optional<InsertionResult>& result) {
    Impl::Paste ended = std::move(impl_->pastes.front());
    impl_->pastes.pop_front();
    impl_->pasteUnderWay = false;
    if (result)
        ended.finished(*result);
    else if (ended.then)
        ended.then(true);
    // The caller may have asked for another paste meanwhile, which is then under way.
    if (impl_->pasteUnderWay) return;
    if (impl_->pastes.empty()) giveBackTheUsersWindow(ended.target);
    startNextPaste();
}

void AppState::giveBackTheUsersWindow(const std::optional<FrontApplication>& lastTarget) {
    const auto users = std::exchange(impl_->frontBeforePaste, std::nullopt);
    impl_->raisedForPastes.clear();
    // Only a window of another program that the user went to while the text was on its way: our
    // own windows were left by the hold, and a window that was the target needs nothing.
    if (!users || !users->window || isOwnWindow(*users) || !lastTarget || !frontApps_) return;
    if (users->window == lastTarget->window) return;
    const auto now = frontApps_->frontmost();
    if (!now || now->window != lastTarget->window) return; // the user has moved on from it
    frontApps_->activateWindow(users->window);
}

void AppState::afterPastes(std::function<void()> fn) {
    if (impl_->pastes.empty()) {
        fn();
        return;
    }
    impl_->afterPastes.push_back(std::move(fn));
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
