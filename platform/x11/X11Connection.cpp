#include "platform/x11/X11Connection.h"

#include "platform/x11/X11ErrorFilter.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QSocketNotifier>
#include <QThread>

#include <X11/Xlib.h>

namespace talvora::x11 {

namespace {
unsigned long eventTime(const XEvent& ev) {
    switch (ev.type) {
    case KeyPress:
    case KeyRelease: return ev.xkey.time;
    case ButtonPress:
    case ButtonRelease: return ev.xbutton.time;
    case PropertyNotify: return ev.xproperty.time;
    case SelectionRequest: return ev.xselectionrequest.time;
    case SelectionClear: return ev.xselectionclear.time;
    default: return 0;
    }
}
} // namespace

X11Connection::X11Connection(const char* displayName) {
    display_ = XOpenDisplay(displayName);
    registerPrivateDisplay(display_);
}

X11Connection::~X11Connection() {
    notifier_.reset();
    if (display_) {
        XSync(display_, False); // errors of our last requests still reach the filter
        unregisterPrivateDisplay(display_);
        XCloseDisplay(display_);
    }
}

unsigned long X11Connection::rootWindow() const { return display_ ? DefaultRootWindow(display_) : 0; }

void X11Connection::startEventDelivery() {
    if (!display_ || notifier_) return;
    notifier_ = std::make_unique<QSocketNotifier>(ConnectionNumber(display_), QSocketNotifier::Read);
    connect(notifier_.get(), &QSocketNotifier::activated, this, [this] { pump(); });
    // Requests we make ourselves may leave events in Xlib's queue without the socket becoming
    // readable again; drain them before the loop goes to sleep.
    if (auto* dispatcher = QAbstractEventDispatcher::instance(thread()))
        connect(dispatcher, &QAbstractEventDispatcher::aboutToBlock, this, [this] { pump(); });
    XFlush(display_);
}

void X11Connection::schedulePump() {
    if (display_ && notifier_)
        QMetaObject::invokeMethod(
            this, [this] { pump(); }, Qt::QueuedConnection);
}

void X11Connection::pump() {
    if (!display_ || pumping_) return;
    pumping_ = true;
    while (XPending(display_) > 0) {
        XEvent ev;
        XNextEvent(display_, &ev);
        if (unsigned long t = eventTime(ev)) lastTime_ = t;
        // Generic (extension) events arrive with their data fetched; it is freed after the handler.
        const bool cookie = ev.type == GenericEvent && XGetEventData(display_, &ev.xcookie);
        if (!discard_ && handler_) handler_(ev);
        if (cookie) XFreeEventData(display_, &ev.xcookie);
    }
    pumping_ = false;
}

} // namespace talvora::x11
