#pragma once
// The hold key as the compositor's own binding reports it: a line of its configuration runs
// `talvora hold down` on the key's press and `talvora hold up` on its release (or `toggle` where the
// desktop's shortcuts fire on press only), which reaches this source over the session bus. The
// source shows the hold-key monitor one key, down between the two calls, which stands for every
// hold key: the binding names the key, so the monitor's steps above stay the same road as on X11.
// `talvora hold cancel` (bound to Esc only while a hold is on, a compositor's mode) is Esc, and the
// bound key's release with it.
//
// Each call carries when its process was made (holdCommandStamp), so a release whose message overtook its press's
// ends the hold that press begins. No compositor tells a client without the focus which keys are
// down, and one may drop a release (sway does, after another key during the hold): the key counts
// as down for longestHoldSeconds at most, so the monitor's heartbeat ends such a hold by itself and
// it is delivered like any other.

#include "platform/KeyEventSource.h"

#include <chrono>
#include <cstdint>
#include <memory>

namespace talvora::wayland {

class CompositorBindingKeySource : public KeyEventSource {
public:
    // The key code that stands for the bound key.
    static constexpr unsigned boundKeycode = 1;
    // The key code of Esc, tapped by a cancel during a hold.
    static constexpr unsigned escapeKeycode = 2;
    // As long as a recording of a hold can grow (the capture's hold buffer).
    static constexpr double defaultLongestHoldSeconds = 180;

    explicit CompositorBindingKeySource(double longestHoldSeconds = defaultLongestHoldSeconds);
    ~CompositorBindingKeySource() override;

    bool canListen() override;
    bool install(std::function<void(const RawKeyEvent&)> handler) override;
    void remove() override;
    std::vector<unsigned> keycodesForKeysym(unsigned long keysym) override;
    std::set<unsigned> pressedKeycodes() override;
    // The compositor's configuration names the key, and nothing tells us which; a hold begun by a
    // toggle ends at the key's next press.
    std::optional<BoundHoldKey> boundHoldKey() const override {
        return BoundHoldKey{"", toggled_, longestHoldSeconds_};
    }

    // What a call asks: "down", "up", "toggle" or "cancel"; false for anything else. `issuedAt`:
    // its process's holdCommandStamp, 0 where the caller did not say.
    bool command(const std::string& what, std::int64_t issuedAt = 0);

private:
    void cancel();
    void press(std::int64_t at, bool byToggle);
    void release();
    // Down, and not longer than the longest hold.
    bool held();
    class BusObject;
    std::unique_ptr<BusObject> object_;
    std::function<void(const RawKeyEvent&)> handler_;
    const double longestHoldSeconds_;
    bool down_ = false;
    bool toggled_ = false; // the key is down by a toggle
    bool registered_ = false;
    std::chrono::steady_clock::time_point downSince_;
    std::int64_t downAt_ = 0;  // the press's own time, as its call said
    std::int64_t strayUp_ = 0; // a release that came while no hold was on, as its call said
};

} // namespace talvora::wayland
