#include "platform/wayland/CompositorBindingKeySource.h"

#include "platform/wayland/HoldBus.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusVirtualObject>

#include <X11/keysym.h>
#include <unistd.h>

namespace talvora::wayland {

class CompositorBindingKeySource::BusObject : public QDBusVirtualObject {
public:
    explicit BusObject(CompositorBindingKeySource& owner) : owner_(owner) {}

    QString introspect(const QString&) const override {
        return QStringLiteral("<interface name=\"%1\">"
                              "<method name=\"Down\"/><method name=\"Up\"/><method name=\"Toggle\"/><method name=\"Cancel\"/>"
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
        if (!owner_.command(what)) {
            connection.send(message.createErrorReply(QDBusError::UnknownMethod, message.member()));
            return true;
        }
        connection.send(message.createReply());
        return true;
    }

private:
    CompositorBindingKeySource& owner_;
};

CompositorBindingKeySource::CompositorBindingKeySource() = default;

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
    if (down_) return {boundKeycode};
    return {};
}

bool CompositorBindingKeySource::command(const std::string& what) {
    bool press;
    if (what == "down")
        press = true;
    else if (what == "up")
        press = false;
    else if (what == "toggle")
        press = !down_;
    else if (what == "cancel")
        return cancel(), true;
    else
        return false;
    // A repeated press (a binding without --no-repeat) or a release without a press changes nothing.
    if (press == down_) return true;
    down_ = press;
    toggled_ = press && what == "toggle";
    if (handler_) handler_(RawKeyEvent{boundKeycode, press});
    return true;
}

void CompositorBindingKeySource::cancel() {
    // Esc tapped while the bound key is down; outside a hold it is no key of ours. The compositor
    // sends no release after a binding of its own took a key in between (sway drops it), so the
    // bound key counts as let go with it, as the user's Esc and release would on X11.
    if (!down_) return;
    if (handler_) handler_(RawKeyEvent{escapeKeycode, true});
    if (handler_) handler_(RawKeyEvent{escapeKeycode, false});
    down_ = toggled_ = false;
    if (handler_) handler_(RawKeyEvent{boundKeycode, false});
}

} // namespace talvora::wayland
