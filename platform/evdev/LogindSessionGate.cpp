/*
 * Asks logind on the system bus for the session's object path, then subscribes to that path's
 * PropertiesChanged and reads all its properties. Active and LockedHint from both sources feed
 * open(). Every call is asynchronous, so until logind answers, the gate keeps its defaults
 * (active, unlocked) and stays open. onChanged fires only when open() flips, not on every update.
 */
#include "platform/evdev/LogindSessionGate.h"

#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>
#include <QRegularExpression>

namespace talvora::evdev {

namespace {
constexpr const char* logind = "org.freedesktop.login1";
constexpr const char* managerPath = "/org/freedesktop/login1";
constexpr const char* sessionInterface = "org.freedesktop.login1.Session";
constexpr const char* properties = "org.freedesktop.DBus.Properties";

// Makes a non-blocking call with a 10-second timeout. The watcher is parented to `context`, and
// the slot is tied to it, so nothing runs after `context` is gone. An error reply is dropped, and
// `fn` is not called.
template <typename Reply, typename Fn>
void whenAnswered(QDBusConnection& bus, const QDBusMessage& call, QObject* context, Fn fn) {
    auto* w = new QDBusPendingCallWatcher(bus.asyncCall(call, 10000), context);
    QObject::connect(w, &QDBusPendingCallWatcher::finished, context, [fn](QDBusPendingCallWatcher* watcher) {
        watcher->deleteLater();
        const QDBusPendingReply<Reply> reply = *watcher;
        if (!reply.isError()) fn(reply.value());
    });
}
} // namespace

std::unique_ptr<SessionGate> makeLogindSessionGate() {
    QDBusConnection bus = QDBusConnection::systemBus();
    if (!bus.isConnected()) return std::make_unique<OpenSessionGate>();
    return std::make_unique<LogindSessionGate>(bus, qEnvironmentVariable("XDG_SESSION_ID"));
}

LogindSessionGate::LogindSessionGate(QDBusConnection systemBus, QString sessionId) : bus_(std::move(systemBus)) {
    // logind's ids are letters and digits; anything else is not asked for.
    static const QRegularExpression plainId(QStringLiteral("^[A-Za-z0-9]{1,64}$"));
    // An empty id also fails the pattern, so it becomes "auto" as the header promises.
    if (!plainId.match(sessionId).hasMatch()) sessionId = QStringLiteral("auto");
    // "auto" names the caller's session for calls, but its signals come from the session's own path.
    QDBusMessage get =
        QDBusMessage::createMethodCall(logind, managerPath, "org.freedesktop.login1.Manager", "GetSession");
    get << sessionId;
    // The session is followed only once GetSession succeeds; on failure, path_ stays empty and
    // known() stays false.
    whenAnswered<QDBusObjectPath>(bus_, get, this, [this](const QDBusObjectPath& path) { follow(path.path()); });
}

// Disconnects only if follow() connected, which is exactly when path_ was set.
LogindSessionGate::~LogindSessionGate() {
    if (!path_.isEmpty())
        bus_.disconnect(logind, path_, properties, "PropertiesChanged", this, SLOT(onPropertiesChanged(QDBusMessage)));
}

void LogindSessionGate::follow(const QString& path) {
    path_ = path;
    bus_.connect(logind, path_, properties, "PropertiesChanged", this, SLOT(onPropertiesChanged(QDBusMessage)));
    readProperties();
}

void LogindSessionGate::readProperties() {
    QDBusMessage all = QDBusMessage::createMethodCall(logind, path_, properties, "GetAll");
    all << QString::fromLatin1(sessionInterface);
    whenAnswered<QVariantMap>(bus_, all, this, [this](const QVariantMap& values) { take(values); });
}

void LogindSessionGate::onPropertiesChanged(const QDBusMessage& message) {
    const QList<QVariant> args = message.arguments();
    // The signal carries the interface name, a map of changed values and a list of changed names
    // whose values are not included.
    if (args.size() < 3 || args[0].toString() != QLatin1String(sessionInterface)) return;
    // The map may arrive as a QDBusArgument, which qdbus_cast unpacks.
    take(qdbus_cast<QVariantMap>(args[1]));
    // logind may only name what changed without its value.
    if (!args[2].toStringList().isEmpty()) readProperties();
}

// Worked case: if active_ is true and locked_ is false, the gate is open. When LockedHint=true
// arrives, open() becomes false, which differs from before, so onChanged runs. A map holding
// neither key changes nothing.
void LogindSessionGate::take(const QVariantMap& values) {
    const bool before = open();
    if (values.contains("Active")) active_ = values.value("Active").toBool();
    if (values.contains("LockedHint")) locked_ = values.value("LockedHint").toBool();
    if (open() != before && onChanged) onChanged();
}

} // namespace talvora::evdev
