#include "platform/power/UPowerSignalReceiver.h"

#include "platform/power/PowerSourceReaders.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>

#include <optional>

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

// How long one read waits for UPower (the reads run off the main thread).
constexpr int readTimeoutMs = 3000;

// OnBattery from UPower, or nothing when the bus or UPower does not answer. Any thread.
std::optional<PowerSource> askUPower() {
    QDBusConnection bus = QDBusConnection::systemBus();
    if (!bus.isConnected()) return std::nullopt;
    QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, "org.freedesktop.DBus.Properties", "Get");
    call << QString(kInterface) << QString("OnBattery");
    const QDBusMessage reply = bus.call(call, QDBus::Block, readTimeoutMs);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return std::nullopt;
    const QVariant v = reply.arguments().first().value<QDBusVariant>().variant();
    if (v.typeId() != QMetaType::Bool) return std::nullopt;
    return v.toBool() ? PowerSource::battery : PowerSource::ac;
}

class UPowerReader : public PowerSourceReader {
public:
    // fallback, when given, reads the source whenever UPower does not answer.
    explicit UPowerReader(std::unique_ptr<PowerSourceReader> fallback = nullptr) : fallback_(std::move(fallback)) {}

    PowerSource read() override {
        if (auto s = askUPower()) return *s;
        return fallback_ ? fallback_->read() : PowerSource::unknown;
    }

    // The signal's receiver lives on the thread that calls this (the main thread).
    bool watch(std::function<void()> onChange) override {
        receiver_.onChange = std::move(onChange);
        return QDBusConnection::systemBus().connect(kService, kPath, "org.freedesktop.DBus.Properties",
                                                    "PropertiesChanged", &receiver_,
                                                    SLOT(propertiesChanged(QString, QVariantMap, QStringList)));
    }

private:
    std::unique_ptr<PowerSourceReader> fallback_;
    UPowerSignalReceiver receiver_;
};

} // namespace

std::unique_ptr<PowerSourceReader> makeUPowerReader() {
    if (!askUPower()) return nullptr;
    return std::make_unique<UPowerReader>();
}

std::unique_ptr<PowerSourceReader> makeDefaultPowerSourceReader() {
    return std::make_unique<UPowerReader>(makeSysfsReader("/sys"));
}

} // namespace talvora
