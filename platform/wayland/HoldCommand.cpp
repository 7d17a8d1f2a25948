/*
 * Handles the hold command from the command line. It picks the bus method from the argument, then
 * calls that method on the running copy, passing a stamp taken from /proc/self/stat so the running
 * copy can order commands whose calls arrive out of order.
 */
#include "platform/wayland/HoldCommand.h"

#include "platform/wayland/HoldBus.h"

#include <QDBusConnection>
#include <QDBusMessage>

#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace talvora::wayland {

bool isHoldCommand(int argc, char** argv) { return argc >= 2 && std::strcmp(argv[1], "hold") == 0; }

std::int64_t holdCommandStamp() {
    std::FILE* f = std::fopen("/proc/self/stat", "r");
    if (!f) return 0;
    char line[1024];
    const bool read = std::fgets(line, sizeof line, f) != nullptr;
    std::fclose(f);
    // "pid (name) state ppid ...": the start time is the 22nd field, the 20th after the name.
    const char* after = read ? std::strrchr(line, ')') : nullptr;
    if (!after) return 0;
    unsigned long long start = 0;
    if (std::sscanf(after + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %*u %*u %*d %*d %*d %*d %*d %*d %llu",
                    &start) != 1)
        return 0;
    // Process ids stay below 2^22 (the kernel's largest pid_max).
    return std::int64_t(start << 22) | std::int64_t(getpid() & ((1 << 22) - 1));
}

int runHoldCommand(int argc, char** argv, std::int64_t issuedAt) {
    // Exactly one argument after hold is accepted. None, or more than one, prints the usage line
    // and returns 2.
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
    call << qlonglong(issuedAt);
    // Waits up to 2000 ms for the answer. A timeout comes back as an error message, so it also
    // returns 1.
    const QDBusMessage reply = bus.call(call, QDBus::Block, 2000);
    if (reply.type() == QDBusMessage::ErrorMessage) {
        // ServiceUnknown means no process holds the name on the bus.
        if (reply.errorName() == QLatin1String("org.freedesktop.DBus.Error.ServiceUnknown"))
            std::fprintf(stderr, "talvora: Talvora is not running\n");
        else
            std::fprintf(stderr, "talvora: %s\n", qPrintable(reply.errorMessage()));
        return 1;
    }
    return 0;
}

} // namespace talvora::wayland
