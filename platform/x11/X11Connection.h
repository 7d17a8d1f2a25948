#pragma once
// One private Xlib connection whose events are read on the main thread's Qt event loop (a socket
// notifier plus a drain before the loop sleeps, for events Xlib has already buffered). Each X11
// facility (key monitor, clipboard owner, front-window tracker, key synthesis) opens its own, so
// none of them has to share Qt's xcb connection or its event filtering.

#include <QObject>
#include <functional>
#include <memory>

typedef struct _XDisplay Display;
union _XEvent;
typedef union _XEvent XEvent;

class QSocketNotifier;

namespace talvora::x11 {

class X11Connection : public QObject {
public:
    // Opens the display named by $DISPLAY (or the given name). isOpen() is false when it failed.
    explicit X11Connection(const char* displayName = nullptr);
    ~X11Connection() override;

    X11Connection(const X11Connection&) = delete;
    X11Connection& operator=(const X11Connection&) = delete;

    bool isOpen() const { return display_ != nullptr; }
    Display* display() const { return display_; }
    unsigned long rootWindow() const;

    // Called for every event read from the connection, on the main thread.
    void setEventHandler(std::function<void(XEvent&)> handler) { handler_ = std::move(handler); }
    // Starts reading events through the main loop (idempotent).
    void startEventDelivery();
    // Reads and dispatches every event already available without waiting.
    void pump();
    // Queues a pump on the main loop: after our own requests, Xlib may hold events it read with a
    // reply, and the socket will not signal them again.
    void schedulePump();
    // Test aid: while paused, events are read and thrown away (a monitor that misses input).
    void setDiscardEvents(bool discard) { discard_ = discard; }

    // Milliseconds-resolution server time of the last event seen that carried one (0 = none yet).
    unsigned long lastServerTime() const { return lastTime_; }

private:
    Display* display_ = nullptr;
    std::unique_ptr<QSocketNotifier> notifier_;
    std::function<void(XEvent&)> handler_;
    bool discard_ = false;
    bool pumping_ = false;
    unsigned long lastTime_ = 0;
};

} // namespace talvora::x11
