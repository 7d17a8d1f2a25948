#pragma once
// One desktop-portal session (GlobalShortcuts, RemoteDesktop): whether the portal offers the
// interface, CreateSession with the desktop's Closed watched, how far the session has come, and its
// end, whoever ends it. The interfaces' own steps come after the session is created.

#include "platform/portal/PortalRequest.h"

#include <QDBusConnection>
#include <QDBusMessage>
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

    // Whether the portal offers the interface at all (asked once).
    bool available();
    PortalSessionState state() const { return state_; }
    // Called on the main thread whenever the state (or what the session says) changes.
    std::function<void()> onChanged;

protected:
    PortalSession(QDBusConnection bus, const char* interfaceName, QObject* parent);

    // Nothing while starting or running; unavailable where the portal lacks the interface; else
    // CreateSession, then `created` with session() set (a refusal or failure sets the state).
    void createSession(std::function<void()> created);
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
    const char* interface_;
    int version_ = -1;
    PortalSessionState state_ = PortalSessionState::idle;
    QString session_;
};

} // namespace talvora::portal
