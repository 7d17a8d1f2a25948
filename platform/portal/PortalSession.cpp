/*
 * Tracks one portal interface's availability and the life of its session. The constructor watches
 * the portal's bus name and probes the version at once; each answer, appearance or disappearance
 * updates version_ and state_, and onChanged hears of each real change. createSession records that
 * a session is wanted, so a later probe answer starts it again through startWanted, while
 * dropSession tells the desktop to close and forgets the handle.
 */
#include "platform/portal/PortalSession.h"

#include <QDBusPendingCall>

namespace talvora::portal {

namespace {
constexpr const char* sessionInterface = "org.freedesktop.portal.Session";
} // namespace

PortalSession::PortalSession(QDBusConnection bus, const char* interfaceName, QObject* parent)
    : QObject(parent), bus_(std::move(bus)), interface_(interfaceName) {
    watcher_ = new QDBusServiceWatcher(
        portalService, bus_, QDBusServiceWatcher::WatchForRegistration | QDBusServiceWatcher::WatchForUnregistration,
        this);
    connect(watcher_, &QDBusServiceWatcher::serviceRegistered, this, [this] { portalAppeared(); });
    connect(watcher_, &QDBusServiceWatcher::serviceUnregistered, this, [this] { portalVanished(); });
    // The answer always comes back through the event loop, after the subclass is fully built, so
    // the pure virtual startWanted reaches its override.
    probe();
}

PortalSession::~PortalSession() { dropSession(); }

void PortalSession::probe() {
    // Each probe takes a new turn number; answers from older probes are ignored, and
    // portalVanished bumps the turn to void one still out.
    const unsigned turn = ++probeTurn_;
    askPortalInterfaceVersion(bus_, interface_, this, [this, turn](unsigned version) {
        if (turn != probeTurn_) return; // a later question is under way
        version_ = static_cast<int>(version);
        if (version_ == 0) {
            setState(PortalSessionState::unavailable);
            return;
        }
        // Only unavailable is reset to idle here; other states are left for startWanted or a later
        // createSession to change.
        if (state_ == PortalSessionState::unavailable) setState(PortalSessionState::idle);
        // A session the user declined is not asked for again behind their back.
        if (wanted_ && state_ != PortalSessionState::refused)
            startWanted();
        else if (onChanged)
            onChanged();
    });
}

void PortalSession::portalAppeared() {
    // A portal that came late or was restarted: what it offers is asked anew, and a session
    // wanted meanwhile is made with it.
    version_ = -1;
    probe();
}

void PortalSession::portalVanished() {
    ++probeTurn_;
    // A session that existed or was being set up ends as closed; with none, the interface is just
    // unavailable.
    const bool had = !session_.isEmpty() || state_ == PortalSessionState::starting;
    dropSession();
    version_ = 0;
    setState(had ? PortalSessionState::closed : PortalSessionState::unavailable);
}

void PortalSession::setState(PortalSessionState s) {
    if (state_ == s) return;
    state_ = s;
    if (onChanged) onChanged();
}

void PortalSession::fail(const PortalReply& r) {
    dropSession();
    // cancelled and ended both count as refused; only a reply without a portal Response gives
    // failed.
    setState(r.response == PortalResponse::failed ? PortalSessionState::failed : PortalSessionState::refused);
}

void PortalSession::createSession(std::function<void()> created) {
    // Set even when returning early below, so the probe's answer starts the session once the
    // portal is known.
    wanted_ = true;
    if (state_ == PortalSessionState::starting || state_ == PortalSessionState::active) return;
    if (!probed()) return; // started once the portal has said what it offers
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
    // The subclass's hook runs before the handle is cleared, while it can still address the
    // session.
    sessionEnding();
    bus_.disconnect(portalService, session_, sessionInterface, "Closed", this, SLOT(onSessionClosed(QDBusMessage)));
    // Nothing waits for the desktop to confirm the close.
    bus_.asyncCall(QDBusMessage::createMethodCall(portalService, session_, sessionInterface, "Close"));
    session_.clear();
}

} // namespace talvora::portal
