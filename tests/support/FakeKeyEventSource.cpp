/*
 * Every install attempt is counted, including failing ones, but the handler is kept only on
 * success. Press and release update the held-key set and call that handler directly, so they need
 * a successful install first. A key symbol maps to at most one keycode, or none when unknown.
 */
#include "support/FakeKeyEventSource.h"

namespace talvora::test {

bool FakeKeyEventSource::install(std::function<void(const RawKeyEvent&)> h) {
    ++installs;
    if (installFails) return false;
    handler = std::move(h);
    return true;
}

std::vector<unsigned> FakeKeyEventSource::keycodesForKeysym(unsigned long sym) {
    auto it = keycodes.find(sym);
    return it == keycodes.end() ? std::vector<unsigned>{} : std::vector<unsigned>{it->second};
}

void FakeKeyEventSource::press(unsigned code) {
    down.insert(code);
    handler({code, true});
}

void FakeKeyEventSource::release(unsigned code) {
    down.erase(code);
    handler({code, false});
}

} // namespace talvora::test
