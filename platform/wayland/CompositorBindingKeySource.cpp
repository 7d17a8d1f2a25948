#include "platform/wayland/CompositorBindingKeySource.h"

#include "platform/wayland/HoldBus.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusVirtualObject>

#include <X11/keysym.h>
#include <unistd.h>
#include <utility>

namespace talvora::wayland {

class CompositorBindingKeySource::BusObject : public QDBusVirtualObject {
public:
    explicit BusObject(CompositorBindingKeySource& owner) : owner_(owner) {}

    QString introspect(const QString&) const override {
        return QStringLiteral("<interface name=\"%1\">"
                              "<method name=\"Down\"><arg name=\"issued_at\" type=\"x\" direction=\"in\"/></method>"
                              "<method name=\"Up\"><arg name=\"issued_at\" type=\"x\" direction=\"in\"/></method>"
                              "<method name=\"Toggle\"><arg name=\"issued_at\" type=\"x\" direction=\"in\"/></method>"
                              "<method name=\"Cancel\"><arg name=\"issued_at\" type=\"x\" direction=\"in\"/></method>"
                              "</interface>")
            .arg(QLatin1String(holdbus::interface));
    }

    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
        if (message.interface() != QLatin1String(holdbus::interface)) return false;
        // The session bus is the user's own, but a bus may be shared: only a caller of this very
        // user holds the key.
        const QDBusReply<uint> uid = connection.interface()->serviceUid(message.service());
        if (!uid.isValid() || uid.value() != uint(::getuid())) {
            connection.send(message.createErrorReply(QDBusError::AccessDenied, QStringLiteral("Not the session's user")));
            return true;
        }
        const std::string what = message.member().toLower().toStdString();
        // When the calling process was made; a caller of an older copy sends nothing.
        const QList<QVariant> args = message.arguments();
        const std::int64_t issuedAt = args.size() == 1 && args[0].canConvert<qlonglong>() ? args[0].toLongLong() : 0;
        if (!owner_.command(what, issuedAt)) {
            connection.send(message.createErrorReply(QDBusError::UnknownMethod, message.member()));
            return true;
        }
        connection.send(message.createReply());
        return true;
    }

private:
    CompositorBindingKeySource& owner_;
};

CompositorBindingKeySource::CompositorBindingKeySource(double longestHoldSeconds)
    : longestHoldSeconds_(longestHoldSeconds) {}

CompositorBindingKeySource::~CompositorBindingKeySource() { remove(); }

bool CompositorBindingKeySource::canListen() { return QDBusConnection::sessionBus().isConnected(); }

bool CompositorBindingKeySource::install(std::function<void(const RawKeyEvent&)> handler) {
    handler_ = std::move(handler);
    if (registered_) return true;
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) return false;
    object_ = std::make_unique<BusObject>(*this);
    if (!bus.registerVirtualObject(QLatin1String(holdbus::path), object_.get())) {
        object_.reset();
        return false;
    }
    if (!bus.registerService(QLatin1String(holdbus::service))) {
        bus.unregisterObject(QLatin1String(holdbus::path));
        object_.reset();
        return false;
    }
    registered_ = true;
    return true;
}

void CompositorBindingKeySource::remove() {
    handler_ = nullptr;
    if (!registered_) return;
    QDBusConnection bus = QDBusConnection::sessionBus();
    bus.unregisterService(QLatin1String(holdbus::service));
    bus.unregisterObject(QLatin1String(holdbus::path));
    object_.reset();
    registered_ = false;
}

std::vector<unsigned> CompositorBindingKeySource::keycodesForKeysym(unsigned long keysym) {
    // Esc comes from `talvora hold cancel`, bound only while a hold is on; every other key symbol
    // is the bound key.
    if (keysym == XK_Escape) return {escapeKeycode};
    return {boundKeycode};
}

std::set<unsigned> CompositorBindingKeySource::pressedKeycodes() {
    if (held()) return {boundKeycode};
    return {};
}

bool CompositorBindingKeySource::held() {
    if (down_ && longestHoldSeconds_ > 0 &&
        std::chrono::steady_clock::now() - downSince_ >= std::chrono::duration<double>(longestHoldSeconds_)) {
        // Its release never came: the key counts as let go, so the next press begins a hold.
        down_ = toggled_ = false;
    }
    return down_;
}

bool CompositorBindingKeySource::command(const std::string& what, std::int64_t issuedAt) {
    if (what == "cancel") return cancel(), true;
    if (what != "down" && what != "up" && what != "toggle") return false;
    const bool wasDown = held();
    const bool pressing = what == "down" || (what == "toggle" && !wasDown);
    if (pressing) {
        // A repeated press (a binding without --no-repeat) changes nothing.
        if (wasDown) return true;
        const std::int64_t strayUp = std::exchange(strayUp_, 0);
        press(issuedAt, what == "toggle");
        // Its release began after it but arrived first: the hold it belongs to is over.
        if (issuedAt && strayUp && strayUp > issuedAt) release();
        return true;
    }
    if (!wasDown) {
        // A release without a press: kept, in case its press is still on its way.
        if (issuedAt) strayUp_ = issuedAt;
        return true;
    }
    // A release that began before the hold's press belongs to an earlier hold.
    if (issuedAt && downAt_ && issuedAt < downAt_) return true;
    release();
    return true;
}

void CompositorBindingKeySource::press(std::int64_t at, bool byToggle) {
    down_ = true;
    toggled_ = byToggle;
    downAt_ = at;
    downSince_ = std::chrono::steady_clock::now();
    if (handler_) handler_(RawKeyEvent{boundKeycode, true});
}

void CompositorBindingKeySource::release() {
    down_ = toggled_ = false;
    downAt_ = 0;
    if (handler_) handler_(RawKeyEvent{boundKeycode, false});
}

void CompositorBindingKeySource::cancel() {
    // Esc tapped while the bound key is down; outside a hold it is no key of ours. The compositor
    // sends no release after a binding of its own took a key in between (sway drops it), so the
    // bound key counts as let go with it, as the user's Esc and release would on X11.
    if (!held()) return;
    if (handler_) handler_(RawKeyEvent{escapeKeycode, true});
    if (handler_) handler_(RawKeyEvent{escapeKeycode, false});
    release();
}

} // namespace talvora::wayland
