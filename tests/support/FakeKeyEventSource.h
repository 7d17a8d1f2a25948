#pragma once
// A key source driven by hand: presses and releases go to the installed handler, the keymap is
// whatever the test puts in `keycodes` (key symbol to key code), and access can be refused.

#include "platform/KeyEventSource.h"

#include <functional>
#include <map>
#include <set>
#include <vector>

namespace talvora::test {

class FakeKeyEventSource : public KeyEventSource {
public:
    bool listen = true;
    bool installFails = false; // the watch cannot be installed although access is there
    int requests = 0;
    int installs = 0;
    std::function<void(const RawKeyEvent&)> handler;
    std::set<unsigned> down;
    std::map<unsigned long, unsigned> keycodes;

    bool canListen() override { return listen; }
    void requestListenAccess() override { ++requests; }
    bool install(std::function<void(const RawKeyEvent&)> h) override;
    void remove() override { handler = nullptr; }
    std::vector<unsigned> keycodesForKeysym(unsigned long sym) override;
    std::set<unsigned> pressedKeycodes() override { return down; }

    void press(unsigned code);
    void release(unsigned code);
    // A release the listener never hears of.
    void releaseSilently(unsigned code) { down.erase(code); }
};

} // namespace talvora::test
