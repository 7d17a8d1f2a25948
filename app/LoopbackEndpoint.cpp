/*
 * Reads a service address from the environment and passes it on only when Qt's strict URL parse
 * finds plain http to a loopback host.
 */
#include "app/LoopbackEndpoint.h"

#include <QHostAddress>
#include <QUrl>

#include <cstdlib>

namespace talvora {

bool isLoopbackHttpAddress(const std::string& address) {
    const QUrl url(QString::fromStdString(address), QUrl::StrictMode);
    if (!url.isValid() || url.scheme() != QLatin1String("http") || !url.userInfo().isEmpty()) return false;
    const QString host = url.host();
    if (host == QLatin1String("localhost")) return true;
    QHostAddress ip;
    // Any other host name fails setAddress, so only localhost and loopback IP literals pass.
    return ip.setAddress(host) && ip.isLoopback();
}

std::optional<std::string> loopbackEndpoint(const char* variable) {
    const char* value = std::getenv(variable);
    if (!value || !*value || !isLoopbackHttpAddress(value)) return std::nullopt;
    return std::string(value);
}

} // namespace talvora
