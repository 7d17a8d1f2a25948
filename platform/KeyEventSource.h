#pragma once
// The global key watcher behind the hold-key monitor: a listen-only stream of physical key presses
// and releases (by key code) plus the real key state, so the monitor's logic runs on a fake as well.

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace talvora {

struct RawKeyEvent {
    unsigned keycode = 0;
    bool pressed = false;
};

// The key that ends a hold where the desktop, not our keymap, decides which key that is.
struct BoundHoldKey {
    // As the desktop names it ("Pause", "Ctrl+Alt+D"); empty where nothing says which key is bound.
    std::string name;
    // The hold under way ends when the key is pressed again, not when it is let go (a desktop
    // shortcut that fires on press only).
    bool endsOnPress = false;
    // A hold whose end the desktop never reports ends by itself after this long (0: no bound).
    double longestHoldSeconds = 0;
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
    // The key the desktop bound for the hold; none where the hold keys are keys of our keymap,
    // named as the settings name them.
    virtual std::optional<BoundHoldKey> boundHoldKey() const { return std::nullopt; }
};

} // namespace talvora
