#include "platform/wayland/HoldCommand.h"

#include "platform/wayland/HoldBus.h"

#include <QDBusConnection>
#include <QDBusMessage>

#include <cstdio>
#include <cstring>

namespace talvora::wayland {

bool isHoldCommand(int argc, char** argv) { return argc >= 2 && std::strcmp(argv[1], "hold") == 0; }

int runHoldCommand(int argc, char** argv) {
    const char* what = argc == 3 ? argv[2] : "";
    const char* method = std::strcmp(what, "down") == 0     ? "Down"
                         : std::strcmp(what, "up") == 0     ? "Up"
                         : std::strcmp(what, "toggle") == 0 ? "Toggle"
                         : std::strcmp(what, "cancel") == 0 ? "Cancel"
                                                            : nullptr;
    if (!method) {
        std::fprintf(stderr, "usage: talvora hold down|up|toggle|cancel\n");
        return 2;
    }
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        std::fprintf(stderr, "talvora: no session bus: %s\n", qPrintable(bus.lastError().message()));
        return 1;
    }
    QDBusMessage call = QDBusMessage::createMethodCall(QLatin1String(holdbus::service), QLatin1String(holdbus::path),
                                                       QLatin1String(holdbus::interface), QLatin1String(method));
    const QDBusMessage reply = bus.call(call, QDBus::Block, 2000);
    if (reply.type() == QDBusMessage::ErrorMessage) {
        if (reply.errorName() == QLatin1String("org.freedesktop.DBus.Error.ServiceUnknown"))
            std::fprintf(stderr, "talvora: Talvora is not running\n");
        else
            std::fprintf(stderr, "talvora: %s\n", qPrintable(reply.errorMessage()));
        return 1;
    }
    return 0;
}

} // namespace talvora::wayland
