#include "platform/power/UPowerSignalReceiver.h"

#include "platform/power/PowerSourceReaders.h"

#include <QDBusConnection>
#include <QDBusInterface>
#include <QDBusReply>
#include <QDBusVariant>

namespace talvora {

namespace {
const char* kService = "org.freedesktop.UPower";
const char* kPath = "/org/freedesktop/UPower";
const char* kInterface = "org.freedesktop.UPower";
} // namespace

void UPowerSignalReceiver::propertiesChanged(const QString& interface, const QVariantMap& changed,
                                             const QStringList& invalidated) {
    if (interface != kInterface) return;
    if ((changed.contains("OnBattery") || invalidated.contains("OnBattery")) && onChange) onChange();
}

namespace {

class UPowerReader : public PowerSourceReader {
public:
    PowerSource read() override {
        QDBusConnection bus = QDBusConnection::systemBus();
        if (!bus.isConnected()) return PowerSource::unknown;
        QDBusInterface props(kService, kPath, "org.freedesktop.DBus.Properties", bus);
        QDBusReply<QDBusVariant> reply = props.call("Get", QString(kInterface), QString("OnBattery"));
        if (!reply.isValid()) return PowerSource::unknown;
        const QVariant v = reply.value().variant();
        if (v.typeId() != QMetaType::Bool) return PowerSource::unknown;
        return v.toBool() ? PowerSource::battery : PowerSource::ac;
    }

    bool watch(std::function<void()> onChange) override {
        receiver_.onChange = std::move(onChange);
        return QDBusConnection::systemBus().connect(kService, kPath, "org.freedesktop.DBus.Properties",
                                                    "PropertiesChanged", &receiver_,
                                                    SLOT(propertiesChanged(QString, QVariantMap, QStringList)));
    }

private:
    UPowerSignalReceiver receiver_;
};

} // namespace

std::unique_ptr<PowerSourceReader> makeUPowerReader() {
    QDBusConnection bus = QDBusConnection::systemBus();
    if (!bus.isConnected()) return nullptr;
    QDBusInterface props(kService, kPath, "org.freedesktop.DBus.Properties", bus);
    QDBusReply<QDBusVariant> reply = props.call("Get", QString(kInterface), QString("OnBattery"));
    if (!reply.isValid()) return nullptr;
    return std::make_unique<UPowerReader>();
}

} // namespace talvora
