/*
 * Listens for raw key presses and releases from all master devices through XInput 2.2 on a private
 * connection, and answers keymap questions on the same connection. ensureConnection opens that
 * connection lazily and checks XInput and XKB once for each connection. install selects the raw
 * events on the root window and starts event delivery; remove selects a mask with no bits set.
 * onEvent drops keys this process injected, passes the rest to the handler, and empties the keysym
 * cache on any core or XKB keymap change, so keycodesForKeysym rebuilds its answer after a layout
 * switch.
 */
#include "platform/x11/X11KeyEventSource.h"

#include "platform/x11/InjectedKeys.h"
#include "platform/x11/X11Connection.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>

namespace talvora::x11 {

X11KeyEventSource::X11KeyEventSource() = default;

X11KeyEventSource::~X11KeyEventSource() { remove(); }

// While the connection is open, this returns the XInput verdict already reached. A closed or
// never-opened connection is replaced and every check runs again. The event handler is set only
// once XIQueryVersion has succeeded.
bool X11KeyEventSource::ensureConnection() {
    if (conn_ && conn_->isOpen()) return xiOk_;
    conn_ = std::make_unique<X11Connection>();
    xiOk_ = false;
    if (!conn_->isOpen()) return false;
    int event = 0, error = 0;
    if (!XQueryExtension(conn_->display(), "XInputExtension", &xiOpcode_, &event, &error)) return false;
    // XIQueryVersion takes the version this client asks for and writes back the one the server
    // answers with. Raw events from all master devices need 2.2, so a server that answers 2.1
    // leaves xiOk_ false.
    int major = 2, minor = 2;
    if (XIQueryVersion(conn_->display(), &major, &minor) != Success) return false;
    xiOk_ = major > 2 || (major == 2 && minor >= 2);
    conn_->setEventHandler([this](XEvent& ev) { onEvent(ev); });
    // A layout switch (setxkbmap, the desktop's layout indicator) loads a new keyboard or changes
    // its map; either may move key symbols to other keys (right Alt becomes AltGr under "de").
    // Asked for by name: Xlib turns them into a core MappingNotify only in some cases.
    int xkbOpcode = 0, xkbError = 0, xkbMajor = XkbMajorVersion, xkbMinor = XkbMinorVersion;
    if (XkbQueryExtension(conn_->display(), &xkbOpcode, &xkbEventBase_, &xkbError, &xkbMajor, &xkbMinor)) {
        const unsigned long changes = XkbNewKeyboardNotifyMask | XkbMapNotifyMask;
        XkbSelectEvents(conn_->display(), XkbUseCoreKbd, changes, changes);
    } else {
        // A negative base marks XKB as absent, so onEvent never compares an event type against it.
        xkbEventBase_ = -1;
    }
    return xiOk_;
}

bool X11KeyEventSource::canListen() { return ensureConnection(); }

// The handler is replaced on every call, even when the events are already selected. The selection
// on the root window is made only once, and XSync waits for the server to process it before
// delivery starts.
bool X11KeyEventSource::install(std::function<void(const RawKeyEvent&)> handler) {
    if (!ensureConnection()) return false;
    handler_ = std::move(handler);
    if (installed_) return true;
    // XIMaskLen gives the bytes needed for one bit per event type up to XI_LASTEVENT. A mask with
    // none of its bits set, as remove sends, deselects every XInput event on the root window.
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(bits, XI_RawKeyPress);
    XISetMask(bits, XI_RawKeyRelease);
    XIEventMask mask;
    mask.deviceid = XIAllMasterDevices;
    mask.mask_len = sizeof(bits);
    mask.mask = bits;
    if (XISelectEvents(conn_->display(), conn_->rootWindow(), &mask, 1) != Success) return false;
    XSync(conn_->display(), False);
    conn_->startEventDelivery();
    installed_ = true;
    return true;
}

// The connection stays open after this, for later install calls and keymap questions.
void X11KeyEventSource::remove() {
    if (!installed_ || !conn_) return;
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    XIEventMask mask;
    mask.deviceid = XIAllMasterDevices;
    mask.mask_len = sizeof(bits);
    mask.mask = bits;
    XISelectEvents(conn_->display(), conn_->rootWindow(), &mask, 1);
    XFlush(conn_->display());
    installed_ = false;
    handler_ = nullptr;
}

// Keymap changes are handled first and never reach the handler. XRefreshKeyboardMapping updates
// Xlib's own keysym tables for the core notify, and both kinds of change empty the cache. Raw keys
// arrive as generic-event cookies, and a cookie without data is skipped.
void X11KeyEventSource::onEvent(XEvent& ev) {
    if (ev.type == MappingNotify) {
        XRefreshKeyboardMapping(&ev.xmapping);
        keysymCache_.clear();
        return;
    }
    if (xkbEventBase_ >= 0 && ev.type == xkbEventBase_) {
        // Every XKB event shares one core event type; xkb_type tells them apart.
        const auto& xkb = reinterpret_cast<const XkbEvent&>(ev);
        if (xkb.any.xkb_type == XkbNewKeyboardNotify || xkb.any.xkb_type == XkbMapNotify) keysymCache_.clear();
        return;
    }
    if (ev.type != GenericEvent || ev.xcookie.extension != xiOpcode_ || !ev.xcookie.data) return;
    if (ev.xcookie.evtype != XI_RawKeyPress && ev.xcookie.evtype != XI_RawKeyRelease) return;
    const auto* raw = static_cast<const XIRawEvent*>(ev.xcookie.data);
    RawKeyEvent key;
    key.keycode = static_cast<unsigned>(raw->detail);
    key.pressed = ev.xcookie.evtype == XI_RawKeyPress;
    // Keys this process sent (the paste chord) are never the user's.
    if (InjectedKeys::consume(key.keycode, key.pressed)) return;
    InjectedKeys::userEvent(key.keycode);
    if (handler_) handler_(key);
}

// Scans every key code between the display's bounds across all of its keysym columns (groups and
// levels). The inner break keeps each code at most once. For example, with codes 8 to 255 and 7
// columns per code, code 38 column 1 sits at index (38-8)*7+1 = 211. An empty result is cached as
// well and lasts until the next keymap change.
std::vector<unsigned> X11KeyEventSource::keycodesForKeysym(unsigned long keysym) {
    if (!ensureConnection()) return {};
    if (auto it = keysymCache_.find(keysym); it != keysymCache_.end()) return it->second;
    std::vector<unsigned> codes;
    Display* d = conn_->display();
    int minCode = 0, maxCode = 0;
    XDisplayKeycodes(d, &minCode, &maxCode);
    int perCode = 0;
    KeySym* map = XGetKeyboardMapping(d, static_cast<KeyCode>(minCode), maxCode - minCode + 1, &perCode);
    if (map) {
        for (int code = minCode; code <= maxCode; ++code) {
            for (int i = 0; i < perCode; ++i) {
                if (map[(code - minCode) * perCode + i] == keysym) {
                    codes.push_back(static_cast<unsigned>(code));
                    break;
                }
            }
        }
        XFree(map);
    }
    keysymCache_[keysym] = codes;
    return codes;
}

// XQueryKeymap fills 32 bytes holding one bit per key code from 0 to 255, lowest bit first: code
// 50 is bit 2 of byte 6. The result also includes the keys the paste lifted on the user's behalf.
std::set<unsigned> X11KeyEventSource::pressedKeycodes() {
    std::set<unsigned> down;
    if (!ensureConnection()) return down;
    char keys[32] = {};
    XQueryKeymap(conn_->display(), keys);
    for (unsigned code = 0; code < 256; ++code)
        if (keys[code / 8] & (1 << (code % 8))) down.insert(code);
    // What our paste let up is still in the user's hand until they let go of it.
    for (unsigned code : InjectedKeys::lifted()) down.insert(code);
    conn_->schedulePump();
    return down;
}

// This has no effect before a connection exists.
void X11KeyEventSource::setDiscardEventsForTesting(bool discard) {
    if (conn_) conn_->setDiscardEvents(discard);
}

} // namespace talvora::x11
