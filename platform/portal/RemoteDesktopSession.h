#pragma once
// The desktop portal's RemoteDesktop, for keys only: one session for the whole run (a fresh session
// would ask the user again for every paste). Where the portal can remember a grant (version 2 and
// later), the session asks for it to persist and keeps the restore token it gets back in a private
// file, so the next start is let in without the dialog.

#include "platform/portal/PortalRequest.h"
#include "platform/portal/PortalSession.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QObject>

#include <deque>
#include <functional>
#include <utility>
#include <vector>

namespace talvora::portal {

class RemoteDesktopSession : public PortalSession {
    Q_OBJECT
public:
    static constexpr const char* interfaceName = "org.freedesktop.portal.RemoteDesktop";
    static constexpr unsigned keyboardDevice = 1;
    static constexpr unsigned persistUntilRevoked = 2;

    // `tokenFile` keeps the restore token between starts (empty: nothing is remembered).
    RemoteDesktopSession(QDBusConnection bus, QString tokenFile, QObject* parent = nullptr);
    ~RemoteDesktopSession() override;

    // Creates, sets up and starts the session; again after a refusal or a close.
    void start();
    // A key, by its evdev code, pressed or released through the session; false when it is not
    // running. Sent without waiting, after the keys sent before it.
    bool sendKeycode(unsigned code, bool pressed);
    // `done` runs once every key sent so far has been answered by the desktop (or dropped with the
    // session); at once when none is on its way.
    void whenKeysSent(std::function<void()> done);

private:
    void startWanted() override { start(); }
    void selectDevices();
    void startSession();
    void notifyKeycode(unsigned code, bool pressed);
    void sendNextKey();
    QString storedToken() const;
    void storeToken(const QString& token) const;

    QString tokenFile_;
    std::deque<std::pair<unsigned, bool>> keys_; // waiting to be sent, in order
    bool keyInFlight_ = false;
    std::vector<std::function<void()>> whenSent_;
};

} // namespace talvora::portal
