#pragma once
// One desktop-portal session (GlobalShortcuts, RemoteDesktop): whether the portal offers the
// interface, CreateSession with the desktop's Closed watched, how far the session has come, and its
// end, whoever ends it. The interfaces' own steps come after the session is created.
// The portal is asked for the interface without waiting (a portal that starts slowly or not at all
// holds nothing up), and asked again whenever it appears on the bus: one that comes late or is
// restarted is found, and a session wanted before it came is started then.

#include "platform/portal/PortalRequest.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusServiceWatcher>
#include <QObject>
#include <QString>

#include <functional>

namespace talvora::portal {

enum class PortalSessionState {
    idle,        // offered, not asked yet
    unavailable, // the portal does not offer the interface in this session
    starting,    // asked; the desktop's dialog may be open
    active,      // granted and running
    refused,     // the user (or the desktop) declined the request
    closed,      // the desktop ended the session
    failed,      // the portal refused the call itself
};

class PortalSession : public QObject {
    Q_OBJECT
public:
    ~PortalSession() override;

    // Whether the portal offers the interface; false until it has said.
    bool available() const { return version_ > 0; }
    // Until the portal has answered it may still offer it.
    bool mayBeAvailable() const { return version_ != 0; }
    bool probed() const { return version_ >= 0; }
    PortalSessionState state() const { return state_; }
    // Called on the main thread whenever the state (or what the session says) changes.
    std::function<void()> onChanged;

protected:
    PortalSession(QDBusConnection bus, const char* interfaceName, QObject* parent);

    // Nothing while starting or running; unavailable where the portal lacks the interface; else
    // CreateSession, then `created` with session() set (a refusal or failure sets the state). Asked
    // before the portal has answered: done once it has.
    void createSession(std::function<void()> created);
    // What start() does, for the portal that comes (again): the subclass's own first step.
    virtual void startWanted() = 0;
    void setState(PortalSessionState s);
    // A step that did not succeed: the session goes, refused or failed as the answer says.
    void fail(const PortalReply& r);
    // Closes the session with the desktop and forgets it; sessionEnding() first (subclasses call
    // dropSession() in their own destructor, where it still reaches theirs).
    void dropSession();
    virtual void sessionEnding() {}
    const QString& session() const { return session_; }
    int version() const { return version_; }

    QDBusConnection bus_;

private slots:
    void onSessionClosed(const QDBusMessage& message);

private:
    void probe();
    void portalAppeared();
    void portalVanished();

    const char* interface_;
    int version_ = -1;
    bool wanted_ = false; // a session was asked for: started (again) whenever the portal is there
    unsigned probeTurn_ = 0;
    QDBusServiceWatcher* watcher_ = nullptr;
    PortalSessionState state_ = PortalSessionState::idle;
    QString session_;
};

} // namespace talvora::portal
