#include "platform/wayland/WaylandClient.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QSocketNotifier>
#include <QThread>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <poll.h>
#include <wayland-client.h>

namespace talvora::wayland {

WaylandClient* WaylandClient::shared() {
    static std::once_flag once;
    static WaylandClient* client = nullptr;
    std::call_once(once, [] {
        auto* c = new WaylandClient();
        if (c->isOpen()) {
            client = c;
            client->watchOnMainLoop();
        } else {
            delete c;
        }
    });
    return client;
}

WaylandClient::WaylandClient(const char* displayName) {
    const char* name = displayName ? displayName : std::getenv("WAYLAND_DISPLAY");
    if (!name || !*name) return;
    display_ = wl_display_connect(name);
    if (!display_) return;
    static const wl_registry_listener listener = {&WaylandClient::onGlobal, &WaylandClient::onGlobalRemove};
    registry_ = wl_display_get_registry(display_);
    wl_registry_add_listener(registry_, &listener, this);
    if (wl_display_roundtrip(display_) < 0) {
        wl_registry_destroy(registry_);
        registry_ = nullptr;
        wl_display_disconnect(display_);
        display_ = nullptr;
    }
}

WaylandClient::~WaylandClient() {
    notifier_.reset();
    if (seat_) wl_seat_destroy(seat_);
    if (registry_) wl_registry_destroy(registry_);
    if (display_) wl_display_disconnect(display_);
}

void WaylandClient::onGlobal(void* data, wl_registry*, uint32_t name, const char* interface, uint32_t version) {
    static_cast<WaylandClient*>(data)->globals_.push_back({name, interface, version});
}

void WaylandClient::onGlobalRemove(void* data, wl_registry*, uint32_t name) {
    auto& globals = static_cast<WaylandClient*>(data)->globals_;
    globals.erase(std::remove_if(globals.begin(), globals.end(), [name](const Global& g) { return g.name == name; }),
                  globals.end());
}

std::vector<std::string> WaylandClient::globalNames() const {
    std::vector<std::string> names;
    for (const Global& g : globals_) names.push_back(g.interface);
    return names;
}

bool WaylandClient::offers(const std::string& interfaceName) const {
    return std::any_of(globals_.begin(), globals_.end(), [&](const Global& g) { return g.interface == interfaceName; });
}

uint32_t WaylandClient::boundVersion(const wl_interface* interface, uint32_t maxVersion) const {
    for (const Global& g : globals_)
        if (g.interface == interface->name) return std::min({g.version, maxVersion, uint32_t(interface->version)});
    return 0;
}

void* WaylandClient::bind(const wl_interface* interface, uint32_t maxVersion) const {
    if (!registry_) return nullptr;
    for (const Global& g : globals_) {
        if (g.interface != interface->name) continue;
        const uint32_t version = std::min({g.version, maxVersion, uint32_t(interface->version)});
        return wl_registry_bind(registry_, g.name, interface, version);
    }
    return nullptr;
}

std::vector<void*> WaylandClient::bindAll(const wl_interface* interface, uint32_t maxVersion) const {
    std::vector<void*> bound;
    if (!registry_) return bound;
    for (const Global& g : globals_) {
        if (g.interface != interface->name) continue;
        const uint32_t version = std::min({g.version, maxVersion, uint32_t(interface->version)});
        bound.push_back(wl_registry_bind(registry_, g.name, interface, version));
    }
    return bound;
}

wl_seat* WaylandClient::seat() {
    if (!seat_) seat_ = static_cast<wl_seat*>(bind(&wl_seat_interface, 5));
    return seat_;
}

bool WaylandClient::roundtrip() {
    if (!isOpen()) return false;
    if (wl_display_roundtrip(display_) >= 0) return true;
    markLost();
    return false;
}

void WaylandClient::markLost() {
    if (lost_ || !display_) return;
    lost_ = true;
    if (notifier_) notifier_->setEnabled(false);
    const int error = wl_display_get_error(display_);
    std::string why = error ? std::strerror(error) : "the compositor closed it";
    if (error == EPROTO) {
        const wl_interface* interface = nullptr;
        uint32_t id = 0;
        const uint32_t code = wl_display_get_protocol_error(display_, &interface, &id);
        why = "a protocol error (" + std::string(interface ? interface->name : "?") + " " + std::to_string(code) + ")";
    }
    auto* app = QCoreApplication::instance();
    if (!app) return;
    std::weak_ptr<bool> alive = alive_;
    QMetaObject::invokeMethod(
        app,
        [this, alive, why] {
            if (!alive.expired() && onLost) onLost(why);
        },
        Qt::QueuedConnection);
}

bool WaylandClient::roundtripAlone() {
    if (!isOpen()) return false;
    wl_event_queue* own = wl_display_create_queue(display_);
    const bool ok = wl_display_roundtrip_queue(display_, own) >= 0;
    wl_event_queue_destroy(own);
    if (!ok) markLost();
    // What came for the other objects waits in the default queue, and the socket it was read from
    // may not become readable again: the main loop dispatches it next.
    if (notifier_) QMetaObject::invokeMethod(notifier_.get(), [this] { dispatch(); }, Qt::QueuedConnection);
    return ok;
}

void WaylandClient::flush() {
    if (isOpen() && wl_display_flush(display_) < 0 && errno != EAGAIN) markLost();
}

void WaylandClient::afterCompositor(std::function<void()> fn) {
    if (!isOpen()) return;
    struct Marker {
        std::function<void()> fn;
        static void done(void* data, wl_callback* callback, uint32_t) {
            std::unique_ptr<Marker> marker(static_cast<Marker*>(data));
            wl_callback_destroy(callback);
            if (marker->fn) marker->fn();
        }
    };
    static const wl_callback_listener listener = {&Marker::done};
    wl_callback* callback = wl_display_sync(display_);
    if (!callback) return;
    wl_callback_add_listener(callback, &listener, new Marker{std::move(fn)});
    wl_display_flush(display_);
}

void WaylandClient::watchOnMainLoop() {
    // Events that arrive between our own round trips (a toplevel activated, a selection read) are
    // read as the main loop sees the socket readable.
    auto* app = QCoreApplication::instance();
    if (notifier_ || !display_ || !app || QThread::currentThread() != app->thread()) return;
    notifier_ = std::make_unique<QSocketNotifier>(wl_display_get_fd(display_), QSocketNotifier::Read);
    QObject::connect(notifier_.get(), &QSocketNotifier::activated, [this] { dispatch(); });
    QObject::connect(QCoreApplication::eventDispatcher(), &QAbstractEventDispatcher::aboutToBlock,
                     notifier_.get(), [this] { flush(); });
}

void WaylandClient::dispatch() {
    // A round trip elsewhere may have read the events the notifier saw: read only what is there,
    // never waiting on the socket.
    if (lost_) return;
    while (wl_display_prepare_read(display_) != 0)
        if (wl_display_dispatch_pending(display_) < 0) return markLost();
    wl_display_flush(display_);
    pollfd readable{wl_display_get_fd(display_), POLLIN, 0};
    if (poll(&readable, 1, 0) > 0) {
        if (wl_display_read_events(display_) < 0) return markLost();
    } else {
        wl_display_cancel_read(display_);
    }
    if (wl_display_dispatch_pending(display_) < 0) markLost();
}

} // namespace talvora::wayland
