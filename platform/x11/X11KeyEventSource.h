#pragma once
// KeyEventSource on XInput2 raw key events of the root window (all master devices, so keys sent
// through XTEST count as well), on a private connection read from the main loop.

#include "platform/KeyEventSource.h"

union _XEvent;

#include <map>
#include <memory>

namespace talvora::x11 {

class X11Connection;

class X11KeyEventSource : public KeyEventSource {
public:
    X11KeyEventSource();
    ~X11KeyEventSource() override;

    bool canListen() override;
    bool install(std::function<void(const RawKeyEvent&)> handler) override;
    void remove() override;
    std::vector<unsigned> keycodesForKeysym(unsigned long keysym) override;
    std::set<unsigned> pressedKeycodes() override;

    // Test aid: read and drop events, as a monitor that misses a release would.
    void setDiscardEventsForTesting(bool discard);

private:
    bool ensureConnection();
    void onEvent(::_XEvent& ev);

    std::unique_ptr<X11Connection> conn_;
    int xiOpcode_ = -1;
    int xkbEventBase_ = -1;
    bool xiOk_ = false;
    bool installed_ = false;
    std::function<void(const RawKeyEvent&)> handler_;
    // Key symbol to key codes, emptied whenever the keymap changes.
    std::map<unsigned long, std::vector<unsigned>> keysymCache_;
};

} // namespace talvora::x11
