// The harness's session bus answers, and its mock system bus serves UPower and NetworkManager whose
// states sysbus-ctl flips with the change signalled to listeners.
#include "HarnessTools.h"
#include "support/Harness.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusReply>
#include <QDBusVariant>
#include <QObject>
#include <QVariantMap>
#include <cstdlib>
#include <gtest/gtest.h>

using namespace talvora::test;

namespace {

// Calls org.freedesktop.DBus.Properties.Get with a 5 s blocking wait; an error reply or a timeout
// yields an invalid QVariant, which matches no expected value, so a missing service fails the
// check instead of hanging the test.
QVariant getProperty(QDBusConnection bus, const QString& service, const QString& path, const QString& iface,
                     const QString& name) {
    QDBusMessage call = QDBusMessage::createMethodCall(service, path, "org.freedesktop.DBus.Properties", "Get");
    call << iface << name;
    QDBusReply<QDBusVariant> reply = bus.call(call, QDBus::Block, 5000);
    return reply.isValid() ? reply.value().variant() : QVariant();
}

// The ASSERT returns only from this helper; gtest still marks the test failed, and the calling
// test goes on.
void sysbusCtl(const QStringList& args) {
    ToolResult r = runTool(harnessScript("sysbus-ctl"), args);
    ASSERT_EQ(r.exitCode, 0) << "sysbus-ctl " << args.join(' ').toStdString() << ": " << r.err.toStdString();
}

} // namespace

// Each PropertiesChanged signal overwrites last with its changed properties and bumps count; the
// interface name and the invalidated list are ignored.
class PropertiesChangedRecorder : public QObject {
    Q_OBJECT
public:
    QVariantMap last;
    int count = 0;
public slots:
    void changed(const QString&, const QVariantMap& props, const QStringList&) {
        last = props;
        ++count;
    }
};

TEST(HarnessSmoke, SessionBusIsPrivateAndAnswers) {
    TALVORA_REQUIRE(sessionBus);
    QDBusConnection bus = QDBusConnection::sessionBus();
    ASSERT_TRUE(bus.isConnected()) << bus.lastError().message().toStdString();
    QDBusMessage ping = QDBusMessage::createMethodCall("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                       "org.freedesktop.DBus.Peer", "Ping");
    EXPECT_EQ(bus.call(ping, QDBus::Block, 5000).type(), QDBusMessage::ReplyMessage);
    // Only when the harness directory is known: the session bus address must contain it, showing
    // that the bus is the harness's own.
    if (const char* dir = std::getenv("TALVORA_HARNESS_DIR")) {
        EXPECT_NE(std::string(std::getenv("DBUS_SESSION_BUS_ADDRESS")).find(dir), std::string::npos);
    }
}

TEST(HarnessSmoke, MockSystemBusFlipsPowerAndNetwork) {
    TALVORA_REQUIRE(systemBus);
    QDBusConnection bus = QDBusConnection::systemBus();
    ASSERT_TRUE(bus.isConnected()) << bus.lastError().message().toStdString();
    const QString upower = "org.freedesktop.UPower", upowerPath = "/org/freedesktop/UPower";
    const QString nm = "org.freedesktop.NetworkManager", nmPath = "/org/freedesktop/NetworkManager";

    EXPECT_EQ(getProperty(bus, upower, upowerPath, upower, "OnBattery"), QVariant(false));
    PropertiesChangedRecorder recorder;
    // Subscribed before the flip, so the PropertiesChanged that sysbus-ctl causes cannot go out
    // unseen.
    ASSERT_TRUE(bus.connect(upower, upowerPath, "org.freedesktop.DBus.Properties", "PropertiesChanged", &recorder,
                            SLOT(changed(QString, QVariantMap, QStringList))));
    sysbusCtl({"on-battery", "true"});
    EXPECT_TRUE(waitUntil([&] { return recorder.last.value("OnBattery") == QVariant(true); }))
        << "no PropertiesChanged for OnBattery";
    EXPECT_EQ(getProperty(bus, upower, upowerPath, upower, "OnBattery"), QVariant(true));
    // The switch back is checked through Get alone; the recorder is not consulted again.
    sysbusCtl({"on-battery", "false"});
    EXPECT_EQ(getProperty(bus, upower, upowerPath, upower, "OnBattery"), QVariant(false));

    sysbusCtl({"network", "offline"});
    // State and Connectivity are compared through toUInt, so an invalid reply reads as 0 and
    // fails.
    EXPECT_EQ(getProperty(bus, nm, nmPath, nm, "State").toUInt(), 20u);
    EXPECT_EQ(getProperty(bus, nm, nmPath, nm, "Connectivity").toUInt(), 1u);
    sysbusCtl({"network", "online"});
    EXPECT_EQ(getProperty(bus, nm, nmPath, nm, "State").toUInt(), 70u);
    EXPECT_EQ(getProperty(bus, nm, nmPath, nm, "Connectivity").toUInt(), 4u);
}

#include "bus_smoke_test.moc"
