#include "platform/x11/X11PasteKeystroke.h"

#include "platform/x11/InjectedKeys.h"
#include "platform/x11/X11Connection.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <algorithm>
#include <vector>

namespace talvora::x11 {

namespace {

// Key codes of modifiers that are down right now.
std::vector<unsigned> heldModifiers(Display* d) {
    std::vector<unsigned> held;
    char keys[32] = {};
    XQueryKeymap(d, keys);
    XModifierKeymap* map = XGetModifierMapping(d);
    if (!map) return held;
    for (int i = 0; i < 8 * map->max_keypermod; ++i) {
        const unsigned code = map->modifiermap[i];
        if (code && (keys[code / 8] & (1 << (code % 8))) && std::find(held.begin(), held.end(), code) == held.end())
            held.push_back(code);
    }
    XFreeModifiermap(map);
    return held;
}

bool send(Display* d, unsigned code, bool press) {
    InjectedKeys::expect(code, press);
    return XTestFakeKeyEvent(d, code, press ? True : False, CurrentTime) != 0;
}

} // namespace

X11PasteKeystroke::X11PasteKeystroke() = default;
X11PasteKeystroke::~X11PasteKeystroke() = default;

unsigned X11PasteKeystroke::vKeycode(Display* d) {
    if (KeyCode v = XKeysymToKeycode(d, XK_v)) return v;
    if (KeyCode v = XKeysymToKeycode(d, XK_V)) return v;
    int minCode = 0, maxCode = 0;
    XDisplayKeycodes(d, &minCode, &maxCode);
    return int(fallbackVKeycode) >= minCode && int(fallbackVKeycode) <= maxCode ? fallbackVKeycode : 0;
}

bool X11PasteKeystroke::sendPaste(PasteChord chord) {
    if (!conn_) conn_ = std::make_unique<X11Connection>();
    if (!conn_->isOpen()) return false;
    Display* d = conn_->display();
    int ev, err, major, minor;
    if (!XTestQueryExtension(d, &ev, &err, &major, &minor)) return false;
    const unsigned ctrl = XKeysymToKeycode(d, XK_Control_L);
    const unsigned shift = XKeysymToKeycode(d, XK_Shift_L);
    std::vector<unsigned> chordKeys;
    unsigned key = 0;
    switch (chord) {
    case PasteChord::ctrlV:
        chordKeys = {ctrl};
        key = vKeycode(d);
        break;
    case PasteChord::ctrlShiftV:
        chordKeys = {ctrl, shift};
        key = vKeycode(d);
        break;
    case PasteChord::shiftInsert:
        chordKeys = {shift};
        key = XKeysymToKeycode(d, XK_Insert);
        break;
    }
    if (!key || std::find(chordKeys.begin(), chordKeys.end(), 0u) != chordKeys.end()) return false;

    // The user's modifiers (a hold key, Alt) would turn the chord into another shortcut: they go
    // up first and stay up. Pressing them again afterwards would leave a key down for good when
    // the user lets go of it meanwhile; the hold-key watch counts them as held until the user's
    // own release.
    const std::vector<unsigned> held = heldModifiers(d);
    bool ok = true;
    for (unsigned code : held) {
        InjectedKeys::liftedForUser(code);
        ok = send(d, code, false) && ok;
    }
    for (unsigned code : chordKeys) ok = send(d, code, true) && ok;
    ok = send(d, key, true) && ok;
    ok = send(d, key, false) && ok;
    for (auto it = chordKeys.rbegin(); it != chordKeys.rend(); ++it) ok = send(d, *it, false) && ok;
    XSync(d, False);
    return ok;
}

bool X11PasteKeystroke::keyboardFree() {
    if (!conn_) conn_ = std::make_unique<X11Connection>();
    if (!conn_->isOpen()) return true; // nothing to ask: sendPaste fails on its own
    Display* d = conn_->display();
    // Only one client can hold the keyboard: a grab of our own that the server refuses as
    // AlreadyGrabbed (or frozen) means a locker or an open menu has it, and the chord would go there.
    const int answer = XGrabKeyboard(d, conn_->rootWindow(), False, GrabModeAsync, GrabModeAsync, CurrentTime);
    if (answer == GrabSuccess) XUngrabKeyboard(d, CurrentTime);
    XSync(d, False);
    return answer != AlreadyGrabbed && answer != GrabFrozen;
}

} // namespace talvora::x11
