#pragma once
// The global key watcher behind the hold-key monitor: a listen-only stream of physical key presses
// and releases (by key code) plus the real key state, so the monitor's logic runs on a fake as well.

#include <functional>
#include <set>
#include <vector>

namespace talvora {

struct RawKeyEvent {
    unsigned keycode = 0;
    bool pressed = false;
};

class KeyEventSource {
public:
    virtual ~KeyEventSource() = default;
    // Whether this process can watch the keyboard of the session at all.
    virtual bool canListen() = 0;
    // Nothing can grant listening here; asking again only re-checks.
    virtual void requestListenAccess() {}
    // Starts delivering events to the handler on the main thread; false when that is impossible.
    virtual bool install(std::function<void(const RawKeyEvent&)> handler) = 0;
    virtual void remove() = 0;
    // Every key code that currently carries the key symbol in the keymap (any group or level).
    virtual std::vector<unsigned> keycodesForKeysym(unsigned long keysym) = 0;
    // Key codes physically down right now.
    virtual std::set<unsigned> pressedKeycodes() = 0;
};

} // namespace talvora
