#include "platform/x11/X11ErrorFilter.h"

#include <X11/Xlib.h>
#include <atomic>
#include <mutex>
#include <set>

namespace talvora::x11 {

namespace {

std::mutex gMutex;
std::set<Display*> gPrivate;
XErrorHandler gPrevious = nullptr;
std::atomic<unsigned long> gDropped{0};

int filterError(Display* display, XErrorEvent* error) {
    XErrorHandler previous = nullptr;
    {
        std::lock_guard lock(gMutex);
        if (gPrivate.count(display)) {
            ++gDropped;
            return 0;
        }
        previous = gPrevious;
    }
    return previous ? previous(display, error) : 0;
}

} // namespace

void registerPrivateDisplay(Display* display) {
    if (!display) return;
    std::lock_guard lock(gMutex);
    gPrivate.insert(display);
    // Installed again with every connection, so a handler set in the meantime (a toolkit's) is
    // kept as the one that others' errors go to.
    XErrorHandler previous = XSetErrorHandler(filterError);
    if (previous != filterError) gPrevious = previous;
}

void unregisterPrivateDisplay(Display* display) {
    std::lock_guard lock(gMutex);
    gPrivate.erase(display);
}

unsigned long droppedPrivateErrors() { return gDropped.load(); }

} // namespace talvora::x11
