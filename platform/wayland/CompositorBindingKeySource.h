#pragma once
// The hold key as the compositor's own binding reports it: a line of its configuration runs
// `talvora hold down` on the key's press and `talvora hold up` on its release (or `toggle` where the
// desktop's shortcuts fire on press only), which reaches this source over the session bus. The
// source shows the hold-key monitor one key, down between the two calls, which stands for every
// hold key: the binding names the key, so the monitor's steps above stay the same road as on X11.
// `talvora hold cancel` (bound to Esc only while a hold is on, a compositor's mode) is Esc, and the
// bound key's release with it.

#include "platform/KeyEventSource.h"

#include <memory>

namespace talvora::wayland {

class CompositorBindingKeySource : public KeyEventSource {
public:
    // The key code that stands for the bound key.
    static constexpr unsigned boundKeycode = 1;
    // The key code of Esc, tapped by a cancel during a hold.
    static constexpr unsigned escapeKeycode = 2;

    CompositorBindingKeySource();
    ~CompositorBindingKeySource() override;

    bool canListen() override;
    bool install(std::function<void(const RawKeyEvent&)> handler) override;
    void remove() override;
    std::vector<unsigned> keycodesForKeysym(unsigned long keysym) override;
    std::set<unsigned> pressedKeycodes() override;
    // The compositor's configuration names the key, and nothing tells us which; a hold begun by a
    // toggle ends at the key's next press.
    std::optional<BoundHoldKey> boundHoldKey() const override { return BoundHoldKey{"", toggled_}; }

    // What a call asks: "down", "up", "toggle" or "cancel"; false for anything else.
    bool command(const std::string& what);

private:
    void cancel();
    class BusObject;
    std::unique_ptr<BusObject> object_;
    std::function<void(const RawKeyEvent&)> handler_;
    bool down_ = false;
    bool toggled_ = false; // the key is down by a toggle
    bool registered_ = false;
};

} // namespace talvora::wayland
