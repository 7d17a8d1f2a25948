#include "platform/portal/PortalKeyEventSource.h"

#include "platform/portal/GlobalShortcutsSession.h"

#include <X11/keysym.h>

namespace talvora::portal {

PortalKeyEventSource::PortalKeyEventSource(std::shared_ptr<GlobalShortcutsSession> session)
    : session_(std::move(session)) {}

PortalKeyEventSource::~PortalKeyEventSource() { remove(); }

bool PortalKeyEventSource::canListen() {
    // While the portal has not yet said what it offers, it may: the session starts once it has.
    if (!session_->mayBeAvailable()) return false;
    const auto s = session_->state();
    return s != PortalSessionState::refused && s != PortalSessionState::failed;
}

void PortalKeyEventSource::requestListenAccess() {
    // After a refusal or a close, asking again opens the desktop's dialog once more.
    session_->start();
}

bool PortalKeyEventSource::install(std::function<void(const RawKeyEvent&)> handler) {
    if (!session_->mayBeAvailable()) return false;
    handler_ = std::make_shared<std::function<void(const RawKeyEvent&)>>(std::move(handler));
    std::weak_ptr<std::function<void(const RawKeyEvent&)>> weak = handler_;
    session_->onActivity = [weak](bool down) {
        if (auto h = weak.lock(); h && *h) (*h)(RawKeyEvent{shortcutKeycode, down});
    };
    session_->start();
    return true;
}

void PortalKeyEventSource::remove() {
    if (!handler_) return;
    session_->onActivity = nullptr;
    handler_.reset();
}

std::vector<unsigned> PortalKeyEventSource::keycodesForKeysym(unsigned long keysym) {
    if (keysym == XK_Escape) return {};
    return {shortcutKeycode};
}

std::optional<BoundHoldKey> PortalKeyEventSource::boundHoldKey() const {
    return BoundHoldKey{session_->triggerDescription().toStdString()};
}

std::set<unsigned> PortalKeyEventSource::pressedKeycodes() {
    if (session_->active()) return {shortcutKeycode};
    return {};
}

} // namespace talvora::portal
