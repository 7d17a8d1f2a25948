#pragma once
// A desktop portal for one test: tests/harness/tools/portal/portal-bus.sh started on a private bus
// with the scripted back end serving the interfaces named, and a connection to that bus.

#include "support/Harness.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>

#include <csignal>
#include <filesystem>
#include <gtest/gtest.h>

namespace talvora::test {

class PortalDesktop {
public:
    explicit PortalDesktop(const QStringList& interfaces) {
        if (!std::filesystem::exists("/usr/libexec/xdg-desktop-portal")) return;
        // TALVORA_PORTAL_KEEP=1 keeps the folder (bus, back end and frontend logs) for a look afterwards.
        dir_.setAutoRemove(qEnvironmentVariableIsEmpty("TALVORA_PORTAL_KEEP"));
        const QString script =
            QString::fromStdString((sourceDir() / "tests/harness/tools/portal/portal-bus.sh").string());
        process_.start("bash", QStringList{script, dir_.path()} + interfaces);
        if (!process_.waitForStarted(5000)) return;
        QByteArray out;
        for (int i = 0; i < 100 && !out.contains('\n'); ++i) {
            process_.waitForReadyRead(100);
            out += process_.readAllStandardOutput();
        }
        if (!out.startsWith("address=")) return;
        const QString address = QString::fromUtf8(out.mid(8).trimmed());
        name_ = "portal-test-" + QString::number(reinterpret_cast<quintptr>(this));
        bus_ = QDBusConnection::connectToBus(address, name_);
    }
    ~PortalDesktop() {
        if (!name_.isEmpty()) QDBusConnection::disconnectFromBus(name_);
        if (process_.state() != QProcess::NotRunning) {
            process_.terminate();
            if (!process_.waitForFinished(5000)) process_.kill();
        }
    }
    bool up() const { return bus_.isConnected(); }
    // The frontend stops and starts again, as a desktop's update restarts it; the back end stays.
    void restartFrontend() { ::kill(pid_t(process_.processId()), SIGUSR1); }
    QDBusConnection bus() const { return bus_; }
    QString folder() const { return dir_.path(); }

    // One order to the scripted back end.
    QDBusMessage control(const QString& method, const QVariantList& args = {}) {
        QDBusMessage m = QDBusMessage::createMethodCall("org.freedesktop.impl.portal.desktop.talvoratest", "/control",
                                                        "org.talvora.TestPortal.Control", method);
        m.setArguments(args);
        return bus_.call(m, QDBus::Block, 5000);
    }
    // The calls the back end received, one line each.
    QStringList calls() {
        const QDBusMessage r = control("Calls");
        return r.arguments().isEmpty() ? QStringList{} : r.arguments().first().toStringList();
    }
    QStringList callsStartingWith(const QString& prefix) {
        QStringList matching;
        for (const QString& line : calls())
            if (line.startsWith(prefix)) matching << line;
        return matching;
    }

private:
    QTemporaryDir dir_;
    QProcess process_;
    QString name_;
    QDBusConnection bus_{QString()};
};

} // namespace talvora::test

#define TALVORA_REQUIRE_PORTAL(desktop)                                                                                \
    do {                                                                                                               \
        if (!(desktop).up()) GTEST_SKIP() << "needs xdg-desktop-portal, dbus-daemon and python3-gi";                   \
    } while (0)
