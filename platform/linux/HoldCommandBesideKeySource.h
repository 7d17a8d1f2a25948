#pragma once
// The hold-key source of a Wayland session: the hold command on the session bus (`talvora hold
// down|up|toggle|cancel`, from a compositor's binding or the desktop's own shortcut settings) always
// serves, beside whatever other source the session has (the desktop portal's shortcut, the keyboard
// devices). A refused or ended portal session leaves the command working; keys of either reach the
// hold-key monitor. The two sources' key codes never meet (1-2, 9-263, 0x10000).

#include "platform/KeyEventSource.h"

#include <memory>

namespace talvora {

class HoldCommandBesideKeySource : public KeyEventSource {
public:
    HoldCommandBesideKeySource(std::unique_ptr<KeyEventSource> other, std::unique_ptr<KeyEventSource> command);
    ~HoldCommandBesideKeySource() override;

    bool canListen() override;
    void requestListenAccess() override;
    bool install(std::function<void(const RawKeyEvent&)> handler) override;
    void remove() override;
    std::vector<unsigned> keycodesForKeysym(unsigned long keysym) override;
    std::set<unsigned> pressedKeycodes() override;
    // The other source's key while it serves (none for the keyboard devices, which bind no key;
    // the desktop's shortcut once it names its key), else the command's.
    std::optional<BoundHoldKey> boundHoldKey() const override;

    KeyEventSource& other() { return *other_; }

private:
    std::unique_ptr<KeyEventSource> other_;
    std::unique_ptr<KeyEventSource> command_;
    bool otherListens_ = false;
};

} // namespace talvora
