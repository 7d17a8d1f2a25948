#pragma once
// The process's own connection to the Wayland compositor (apart from Qt's windows, which live on
// XWayland): the globals it offers, bound on demand, and its events dispatched on the main thread.
// One connection for the whole run, so what is made on it (the virtual keyboard, the overlay's
// surface, the toplevel list) lives as long as the process.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

struct wl_display;
struct wl_registry;
struct wl_seat;
struct wl_interface;
class QSocketNotifier;

namespace talvora::wayland {

class WaylandClient {
public:
    // The shared connection, opened on first use from the main thread; null where no compositor
    // answers at WAYLAND_DISPLAY.
    static WaylandClient* shared();

    // A connection of its own to the named display (null: WAYLAND_DISPLAY); check isOpen().
    explicit WaylandClient(const char* displayName = nullptr);
    ~WaylandClient();
    WaylandClient(const WaylandClient&) = delete;
    WaylandClient& operator=(const WaylandClient&) = delete;

    // False also once the connection broke (the compositor ended or closed it): nothing made on it
    // works any more.
    bool isOpen() const { return display_ != nullptr && !lost_; }
    bool lost() const { return lost_; }
    // Told once, from the main loop, when the connection breaks, with why.
    std::function<void(const std::string& why)> onLost;
    wl_display* display() const { return display_; }
    // The names of the globals the compositor offers, as offered.
    std::vector<std::string> globalNames() const;
    bool offers(const std::string& interfaceName) const;
    // Binds the first global of the interface at the lower of its offered version and maxVersion;
    // null when it is not offered. The caller owns the proxy.
    void* bind(const wl_interface* interface, uint32_t maxVersion) const;
    // Binds every global of the interface (each output, say), as bind() does the first.
    std::vector<void*> bindAll(const wl_interface* interface, uint32_t maxVersion) const;
    // The version a bind of the interface gets (0: not offered).
    uint32_t boundVersion(const wl_interface* interface, uint32_t maxVersion) const;
    // The first seat, bound once.
    wl_seat* seat();

    // Sends what is queued and waits until the compositor has handled it; false once the
    // connection is lost.
    bool roundtrip();
    // As roundtrip(), but only the compositor's answer to it is handled here: the events of the
    // connection's other objects, read meanwhile, are dispatched from the main loop afterwards. A
    // caller in the middle of a step of its own (the paste's keys) is called back by no other owner
    // before it returns.
    bool roundtripAlone();
    void flush();
    // Runs `fn` from the main loop once the compositor has handled every request sent so far, after
    // every event it sent before that: a marker in the stream of events. Not run when the
    // connection is lost first.
    void afterCompositor(std::function<void()> fn);
    // Reads the compositor's events as the main loop sees the socket readable (the shared
    // connection does from its start). Only on the main thread; once.
    void watchOnMainLoop();

private:
    struct Global {
        uint32_t name;
        std::string interface;
        uint32_t version;
    };
    static void onGlobal(void* data, wl_registry*, uint32_t name, const char* interface, uint32_t version);
    static void onGlobalRemove(void* data, wl_registry*, uint32_t name);
    void dispatch();
    // The connection broke: said once, and the socket is watched no more.
    void markLost();

    wl_display* display_ = nullptr;
    wl_registry* registry_ = nullptr;
    wl_seat* seat_ = nullptr;
    std::vector<Global> globals_;
    std::unique_ptr<QSocketNotifier> notifier_;
    bool lost_ = false;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

} // namespace talvora::wayland
