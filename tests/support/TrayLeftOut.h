#pragma once
// A desktop without a tray: the harness's jwm restarted with its dock left out (its task list
// stays), and put back afterwards.

#include "support/Harness.h"

#include <QByteArray>
#include <QFile>
#include <QProcess>
#include <QString>

#include <X11/Xlib.h>

namespace talvora::test {

// Whether something owns the system tray's selection (a tray icon can dock).
inline bool trayOwned() {
    Display* d = XOpenDisplay(nullptr);
    if (!d) return false;
    const bool owned = XGetSelectionOwner(d, XInternAtom(d, "_NET_SYSTEM_TRAY_S0", False)) != None;
    XCloseDisplay(d);
    return owned;
}

// The harness's window manager restarted on its configuration with or without the tray's dock.
inline bool restartWindowManager(const QByteArray& config, bool withTray) {
    QFile file(QString::fromLocal8Bit(qgetenv("TALVORA_HARNESS_DIR")) + "/x11/jwmrc");
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(config) != config.size()) return false;
    file.close();
    if (QProcess::execute("jwm", {"-restart"}) != 0) return false;
    if (!waitUntil([&] { return trayOwned() == withTray; }, 10.0)) return false;
    spinFor(0.5); // the task list laid out again
    return true;
}

// Leaves the dock out of the window manager's tray for as long as it lives; puts it back after.
class TrayLeftOut {
public:
    TrayLeftOut() {
        QFile file(QString::fromLocal8Bit(qgetenv("TALVORA_HARNESS_DIR")) + "/x11/jwmrc");
        if (!file.open(QIODevice::ReadOnly)) return;
        original_ = file.readAll();
        QByteArray without = original_;
        without.replace("<Dock/>", "");
        ok_ = without != original_ && restartWindowManager(without, false);
    }
    ~TrayLeftOut() { putBack(); }
    TrayLeftOut(const TrayLeftOut&) = delete;
    TrayLeftOut& operator=(const TrayLeftOut&) = delete;

    bool ok() const { return ok_; }
    bool putBack() {
        if (original_.isEmpty()) return true;
        const bool back = restartWindowManager(original_, true);
        original_.clear();
        return back;
    }

private:
    QByteArray original_;
    bool ok_ = false;
};

} // namespace talvora::test
