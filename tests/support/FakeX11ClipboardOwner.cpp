/*
 * Runs a selection owner on its own Xlib connection and thread. The constructor starts serve() and
 * waits until it has opened the display and tried to take the selection. serve() then answers
 * SelectionRequest events until stop_ is set or another client takes the selection. The destructor
 * sets stop_ and joins; the loop sees it within one 20 ms poll.
 */
#include "support/FakeX11ClipboardOwner.h"

#include "platform/x11/X11ErrorFilter.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <chrono>
#include <poll.h>

namespace talvora::test {

FakeX11ClipboardOwner::FakeX11ClipboardOwner(std::vector<FakeTarget> targets, const char* selection)
    : targets_(std::move(targets)), selection_(selection) {
    // Sleeps in 5 ms steps until ready_, so owning() already holds its answer when construction
    // returns.
    thread_ = std::thread([this] { serve(); });
    while (!ready_) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

FakeX11ClipboardOwner::~FakeX11ClipboardOwner() {
    stop_ = true;
    thread_.join();
}

void FakeX11ClipboardOwner::serve() {
    Display* d = XOpenDisplay(nullptr);
    // Without a display, owning_ stays false and ready_ still releases the constructor.
    if (!d) {
        ready_ = true;
        return;
    }
    // A requestor may be gone by the time a slow answer goes out: its errors stay on this connection.
    x11::registerPrivateDisplay(d);
    const Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
    const Atom selection = XInternAtom(d, selection_.c_str(), False);
    const Atom targetsAtom = XInternAtom(d, "TARGETS", False);
    const Atom timestampAtom = XInternAtom(d, "TIMESTAMP", False);
    std::vector<Atom> atoms;
    for (const auto& t : targets_) atoms.push_back(XInternAtom(d, t.name.toLatin1().constData(), False));
    XSetSelectionOwner(d, selection, w, CurrentTime);
    // The sync makes the ownership request reach the server before the owner is asked back; if
    // another client won the race, owning_ is false and the loop never runs.
    XSync(d, False);
    owning_ = XGetSelectionOwner(d, selection) == w;
    ready_ = true;

    while (!stop_ && owning_) {
        if (XPending(d) == 0) {
            // Polling the connection's socket for at most 20 ms keeps stop_ checked even while no
            // events arrive.
            pollfd fd{ConnectionNumber(d), POLLIN, 0};
            poll(&fd, 1, 20);
            continue;
        }
        XEvent ev;
        XNextEvent(d, &ev);
        // Once the selection is lost, serving ends for good.
        if (ev.type == SelectionClear) {
            owning_ = false;
            break;
        }
        if (ev.type != SelectionRequest) continue;
        const XSelectionRequestEvent& req = ev.xselectionrequest;
        XSelectionEvent reply{};
        reply.type = SelectionNotify;
        reply.display = d;
        reply.requestor = req.requestor;
        reply.selection = req.selection;
        reply.target = req.target;
        reply.time = req.time;
        reply.property = None;
        // A requestor that names no property gets the answer in the property named after the
        // target.
        const Atom property = req.property != None ? req.property : req.target;
        if (req.target == targetsAtom) {
            // Xlib passes format-32 property data as longs, so the list is built of longs whatever
            // their size.
            std::vector<long> list{long(targetsAtom), long(timestampAtom)};
            for (Atom a : atoms) list.push_back(long(a));
            XChangeProperty(d, req.requestor, property, XA_ATOM, 32, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(list.data()), int(list.size()));
            reply.property = property;
        } else if (req.target == timestampAtom) {
            long stamp = 0;
            XChangeProperty(d, req.requestor, property, XA_INTEGER, 32, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(&stamp), 1);
            reply.property = property;
        } else {
            // A target not in the list leaves reply.property None, which tells the requestor the
            // conversion was refused.
            for (size_t i = 0; i < atoms.size(); ++i) {
                if (atoms[i] != req.target) continue;
                const FakeTarget& t = targets_[i];
                // The sleep blocks the whole loop, so every other request waits behind a delayed
                // target.
                if (t.delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(t.delayMs));
                // Format 32 counts longs: 16 bytes with 8-byte longs are 2 items. Format 8 counts
                // bytes.
                const int items = t.format == 32 ? int(t.bytes.size() / sizeof(long)) : int(t.bytes.size());
                XChangeProperty(d, req.requestor, property, req.target, t.format, PropModeReplace,
                                reinterpret_cast<const unsigned char*>(t.bytes.constData()), items);
                reply.property = property;
            }
        }
        XSendEvent(d, req.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
        XFlush(d);
    }
    // The window is destroyed and synced before the connection leaves the error filter, so late
    // errors from a vanished requestor are still caught.
    XDestroyWindow(d, w);
    XSync(d, False);
    x11::unregisterPrivateDisplay(d);
    XCloseDisplay(d);
}

} // namespace talvora::test
