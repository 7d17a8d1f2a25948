#include "platform/portal/PortalSession.h"

#include <QDBusPendingCall>

namespace talvora::portal {

namespace {
constexpr const char* sessionInterface = "org.freedesktop.portal.Session";
} // namespace

PortalSession::PortalSession(QDBusConnection bus, const char* interfaceName, QObject* parent)
    : QObject(parent), bus_(std::move(bus)), interface_(interfaceName) {}

PortalSession::~PortalSession() { dropSession(); }

bool PortalSession::available() {
    if (version_ < 0) {
        version_ = static_cast<int>(portalInterfaceVersion(bus_, interface_));
        if (version_ == 0) setState(PortalSessionState::unavailable);
    }
    return version_ > 0;
}

void PortalSession::setState(PortalSessionState s) {
    if (state_ == s) return;
    state_ = s;
    if (onChanged) onChanged();
}

void PortalSession::fail(const PortalReply& r) {
    dropSession();
    setState(r.response == PortalResponse::failed ? PortalSessionState::failed : PortalSessionState::refused);
}

void PortalSession::createSession(std::function<void()> created) {
    if (state_ == PortalSessionState::starting || state_ == PortalSessionState::active) return;
    if (!available()) {
        setState(PortalSessionState::unavailable);
        return;
    }
    setState(PortalSessionState::starting);
    QVariantMap options{{"session_handle_token", portalToken()}};
    callPortalRequest(bus_, interface_, "CreateSession", {}, options, this,
                      [this, created = std::move(created)](const PortalReply& r) {
                          if (r.response != PortalResponse::success) return fail(r);
                          session_ = r.results.value("session_handle").toString();
                          bus_.connect(portalService, session_, sessionInterface, "Closed", this,
                                       SLOT(onSessionClosed(QDBusMessage)));
                          created();
                      });
}

void PortalSession::onSessionClosed(const QDBusMessage&) {
    dropSession();
    setState(PortalSessionState::closed);
}

void PortalSession::dropSession() {
    if (session_.isEmpty()) return;
    sessionEnding();
    bus_.disconnect(portalService, session_, sessionInterface, "Closed", this, SLOT(onSessionClosed(QDBusMessage)));
    bus_.asyncCall(QDBusMessage::createMethodCall(portalService, session_, sessionInterface, "Close"));
    session_.clear();
}

} // namespace talvora::portal
