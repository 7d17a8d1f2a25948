#pragma once
// One call of a desktop-portal method that answers through a Request object: the Response signal is
// subscribed on the predicted request path before the call goes out, so no answer is missed, and the
// outcome arrives once on the main thread. A call the portal refuses outright (the interface is
// missing, the arguments are wrong) ends as `failed`.

#include <QDBusConnection>
#include <QList>
#include <QObject>
#include <QString>
#include <QVariant>
#include <QVariantMap>

#include <functional>

namespace talvora::portal {

inline constexpr const char* portalService = "org.freedesktop.portal.Desktop";
inline constexpr const char* portalPath = "/org/freedesktop/portal/desktop";

// The Response codes of the portal, and our own for a call that never got one.
enum class PortalResponse { success = 0, cancelled = 1, ended = 2, failed = 3 };

struct PortalReply {
    PortalResponse response = PortalResponse::failed;
    QVariantMap results;
    QString error; // a refused call's D-Bus error
};

// The application's id, as its desktop entry (com.brennic.talvora.desktop) names it.
inline constexpr const char* applicationId = "com.brennic.talvora";

// Tells the portal which application this connection is (org.freedesktop.host.portal.Registry,
// portal 1.19 and later, where GlobalShortcuts serves only an application known by its desktop
// entry). Sent before anything else is asked; an older portal that lacks it ignores it.
void registerWithPortalHost(QDBusConnection bus);

// A fresh token for handle_token / session_handle_token.
QString portalToken();

// Asks for the portal interface's "version" property without waiting; `done` gets it on the main
// thread (0 when the portal is not there or does not offer the interface), unless `context` went.
void askPortalInterfaceVersion(QDBusConnection bus, const QString& interface, QObject* context,
                               std::function<void(unsigned)> done);

// Calls interface.method(args..., options) where options gets "handle_token"; `done` runs once.
// The arguments before the options are the caller's; the options are the last argument.
void callPortalRequest(QDBusConnection bus, const QString& interface, const QString& method, QList<QVariant> args,
                       QVariantMap options, QObject* context, std::function<void(const PortalReply&)> done);

} // namespace talvora::portal
