/*
 * Wraps the portal's D-Bus calls: registering the application, reading an interface's version
 * property, and making calls that answer through a Request object. callPortalRequest picks a
 * random handle_token, builds from it and the connection's unique name the request path the portal
 * will use, and has a RequestWaiter listen there before the method call is sent. The waiter hands
 * over at most one PortalReply, from the Response signal or from a refused call, then deletes
 * itself along with the call's watcher.
 */
#include "platform/portal/PortalRequest.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>
#include <QPointer>
#include <QRandomGenerator>

namespace talvora::portal {

// Sixteen zero-padded hex digits of a 64-bit random number, so tokens, and with them request
// paths, are practically never repeated.
QString portalToken() {
    return QStringLiteral("talvora%1").arg(QRandomGenerator::global()->generate64(), 16, 16, QLatin1Char('0'));
}

void registerWithPortalHost(QDBusConnection bus) {
    if (!bus.isConnected()) return;
    QDBusMessage call =
        QDBusMessage::createMethodCall(portalService, portalPath, "org.freedesktop.host.portal.Registry", "Register");
    // The arguments are the application id and an empty options map; nothing waits for the reply,
    // so a portal without the Registry interface only sends back an error that no one reads.
    call << QString::fromLatin1(applicationId) << QVariantMap{};
    bus.asyncCall(call);
}

void askPortalInterfaceVersion(QDBusConnection bus, const QString& interface, QObject* context,
                               std::function<void(unsigned)> done) {
    if (!bus.isConnected()) {
        // Queued even here, so done never runs inside the caller's own call, just as on the
        // asynchronous path below.
        QMetaObject::invokeMethod(
            context, [done = std::move(done)] { done(0); }, Qt::QueuedConnection);
        return;
    }
    QDBusMessage get =
        QDBusMessage::createMethodCall(portalService, portalPath, "org.freedesktop.DBus.Properties", "Get");
    get << interface << QStringLiteral("version");
    // The watcher is parented to context: if context is destroyed first, the watcher and its
    // connection go with it and done is never called.
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(get, 25000), context);
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, context,
                     [done = std::move(done)](QDBusPendingCallWatcher* w) {
                         w->deleteLater();
                         const QDBusPendingReply<QDBusVariant> reply = *w;
                         // Any D-Bus error, such as an unknown interface or no portal on the bus,
                         // reads as version 0.
                         done(reply.isError() ? 0u : reply.value().variant().toUInt());
                     });
}

namespace {

// Waits for one Response on one request path, then goes.
class RequestWaiter : public QObject {
    Q_OBJECT
public:
    RequestWaiter(QDBusConnection bus, QString path, std::function<void(const PortalReply&)> done, QObject* parent)
        : QObject(parent), bus_(std::move(bus)), path_(std::move(path)), done_(std::move(done)) {
        bus_.connect(portalService, path_, "org.freedesktop.portal.Request", "Response", this,
                     SLOT(onResponse(uint, QVariantMap)));
    }
    ~RequestWaiter() override {
        bus_.disconnect(portalService, path_, "org.freedesktop.portal.Request", "Response", this,
                        SLOT(onResponse(uint, QVariantMap)));
    }
    // done_ is moved out and cleared before it runs, so a second finish, such as a Response after
    // an error, does nothing; deleteLater keeps the waiter alive while the callback runs.
    void finish(const PortalReply& reply) {
        if (!done_) return;
        auto done = std::move(done_);
        done_ = nullptr;
        deleteLater();
        done(reply);
    }

public slots:
    void onResponse(uint response, const QVariantMap& results) {
        PortalReply r;
        // Codes above 2 are not answers the enum knows; 7, for example, becomes failed.
        r.response = response <= 2 ? static_cast<PortalResponse>(response) : PortalResponse::failed;
        r.results = results;
        finish(r);
    }

private:
    QDBusConnection bus_;
    QString path_;
    std::function<void(const PortalReply&)> done_;
};

QString senderPart(const QDBusConnection& bus) {
    // A unique name such as :1.42 becomes 1_42, the form the portal puts in request paths.
    QString name = bus.baseService();
    if (name.startsWith(':')) name.remove(0, 1);
    return name.replace('.', '_');
}

} // namespace

void callPortalRequest(QDBusConnection bus, const QString& interface, const QString& method, QList<QVariant> args,
                       QVariantMap options, QObject* context, std::function<void(const PortalReply&)> done) {
    const QString token = portalToken();
    options.insert("handle_token", token);
    const QString path = QStringLiteral("/org/freedesktop/portal/desktop/request/%1/%2").arg(senderPart(bus), token);
    auto* waiter = new RequestWaiter(bus, path, std::move(done), context);
    QDBusMessage call = QDBusMessage::createMethodCall(portalService, portalPath, interface, method);
    args.append(options);
    call.setArguments(args);
    // Parented to the waiter: once a Response has finished it, the watcher is deleted too and a
    // late reply to the call is dropped.
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, 30000), waiter);
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, waiter, [waiter](QDBusPendingCallWatcher* w) {
        w->deleteLater();
        const QDBusPendingReply<QDBusObjectPath> reply = *w;
        if (reply.isError()) {
            PortalReply r;
            r.error = reply.error().name() + ": " + reply.error().message();
            waiter->finish(r);
        }
        // The request's own path may differ from the predicted one only on portals older than the
        // handle_token option (before 0.9), which offer none of the interfaces used here.
    });
}

} // namespace talvora::portal

#include "PortalRequest.moc"
