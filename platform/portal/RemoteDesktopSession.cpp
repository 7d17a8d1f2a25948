#include "platform/portal/RemoteDesktopSession.h"

#include <QDBusObjectPath>
#include <QDBusPendingCall>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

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
                          setState(PortalSessionState::active);
                      });
}

bool RemoteDesktopSession::sendKeysym(unsigned long keysym, bool pressed) {
    if (state() != PortalSessionState::active) return false;
    QDBusMessage call =
        QDBusMessage::createMethodCall(portalService, portalPath, interfaceName, "NotifyKeyboardKeysym");
    call << QVariant::fromValue(QDBusObjectPath(session())) << QVariantMap{} << static_cast<int>(keysym)
         << static_cast<uint>(pressed ? 1 : 0);
    // Waited for, so the keys of one chord reach the desktop in order and a refused one is known.
    const QDBusMessage reply = bus_.call(call, QDBus::Block, 2000);
    return reply.type() == QDBusMessage::ReplyMessage;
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
