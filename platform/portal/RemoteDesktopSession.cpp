#include "platform/portal/RemoteDesktopSession.h"

#include <QDBusObjectPath>
#include <QDBusPendingCall>
#include <QDBusPendingCallWatcher>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <linux/input-event-codes.h>

namespace talvora::portal {

RemoteDesktopSession::RemoteDesktopSession(QDBusConnection bus, QString tokenFile, QObject* parent)
    : PortalSession(std::move(bus), interfaceName, parent), tokenFile_(std::move(tokenFile)) {}

RemoteDesktopSession::~RemoteDesktopSession() { dropSession(); }

void RemoteDesktopSession::start() {
    createSession([this] { selectDevices(); });
}

void RemoteDesktopSession::selectDevices() {
    QVariantMap options{{"types", QVariant::fromValue(keyboardDevice)}};
    if (version() >= 2 && !tokenFile_.isEmpty()) {
        options.insert("persist_mode", QVariant::fromValue(persistUntilRevoked));
        if (const QString token = storedToken(); !token.isEmpty()) options.insert("restore_token", token);
    }
    callPortalRequest(bus_, interfaceName, "SelectDevices", {QVariant::fromValue(QDBusObjectPath(session()))}, options,
                      this, [this](const PortalReply& r) {
                          if (r.response != PortalResponse::success) return fail(r);
                          startSession();
                      });
}

void RemoteDesktopSession::startSession() {
    callPortalRequest(bus_, interfaceName, "Start", {QVariant::fromValue(QDBusObjectPath(session())), QString()}, {},
                      this, [this](const PortalReply& r) {
                          if (r.response != PortalResponse::success) return fail(r);
                          if (!(r.results.value("devices").toUInt() & keyboardDevice)) {
                              // Granted, but without the keyboard: no key can be sent.
                              dropSession();
                              setState(PortalSessionState::refused);
                              return;
                          }
                          // Each grant gives a new token; the one used is spent.
                          if (r.results.contains("restore_token"))
                              storeToken(r.results.value("restore_token").toString());
                          // The event the desktop would lose: a modifier alone, which types nothing.
                          notifyKeycode(KEY_LEFTCTRL, true);
                          notifyKeycode(KEY_LEFTCTRL, false);
                          setState(PortalSessionState::active);
                      });
}

bool RemoteDesktopSession::sendKeycode(unsigned code, bool pressed) {
    if (state() != PortalSessionState::active) return false;
    notifyKeycode(code, pressed);
    return true;
}

void RemoteDesktopSession::notifyKeycode(unsigned code, bool pressed) {
    keys_.push_back({code, pressed});
    if (!keyInFlight_) sendNextKey();
}

void RemoteDesktopSession::whenKeysSent(std::function<void()> done) {
    if (!keyInFlight_) {
        done();
        return;
    }
    whenSent_.push_back(std::move(done));
}

void RemoteDesktopSession::sendNextKey() {
    if (keys_.empty() || session().isEmpty()) {
        keys_.clear();
        keyInFlight_ = false;
        for (auto& done : std::exchange(whenSent_, {})) done();
        return;
    }
    const auto [code, pressed] = keys_.front();
    keys_.pop_front();
    QDBusMessage call =
        QDBusMessage::createMethodCall(portalService, portalPath, interfaceName, "NotifyKeyboardKeycode");
    call << QVariant::fromValue(QDBusObjectPath(session())) << QVariantMap{} << static_cast<int>(code)
         << static_cast<uint>(pressed ? 1 : 0);
    // One key at a time: the frontend serves calls on threads of its own, so keys sent together
    // could reach the desktop out of order. The next goes when this one is answered; the main
    // thread never waits.
    keyInFlight_ = true;
    auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(call, 5000), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* w) {
        w->deleteLater();
        sendNextKey();
    });
}

QString RemoteDesktopSession::storedToken() const {
    QFile f(tokenFile_);
    if (!f.open(QIODevice::ReadOnly)) return {};
    return QString::fromUtf8(f.read(4096)).trimmed();
}

void RemoteDesktopSession::storeToken(const QString& token) const {
    if (tokenFile_.isEmpty()) return;
    QDir().mkpath(QFileInfo(tokenFile_).absolutePath());
    // The token lets this user's programs into the desktop's input without asking: the owner alone reads it.
    QSaveFile f(tokenFile_);
    if (!f.open(QIODevice::WriteOnly)) return;
    f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    f.write(token.toUtf8());
    f.commit();
}

} // namespace talvora::portal
