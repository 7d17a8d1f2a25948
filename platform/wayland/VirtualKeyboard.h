#pragma once
// One virtual keyboard (zwp_virtual_keyboard_v1) for the whole run, with a keymap of our own (US
// layout): the chord's keys are the same keys on whatever layout the user types, and a keyboard
// made once has its keymap with the compositor before its first key (a fresh one loses its first
// keys). Modifier state is sent with every modifier key, so the target sees exactly the chord. Its
// waits for the compositor handle nothing but their own answers: a target that reads the clipboard
// the moment the chord's key goes down (foot does) is heard from the main loop once the chord has
// been sent, not while it is being sent.

#include <cstdint>
#include <memory>
#include <vector>

struct xkb_context;
struct xkb_keymap;
struct xkb_state;
struct zwp_virtual_keyboard_v1;

namespace talvora::wayland {

class WaylandClient;

class VirtualKeyboard {
public:
    // The process's keyboard on the shared connection; null where the compositor offers none.
    static VirtualKeyboard* shared();

    explicit VirtualKeyboard(WaylandClient& client);
    ~VirtualKeyboard();
    bool isReady() const { return keyboard_ != nullptr; }

    // The keymap's key code (xkb) carrying the key symbol at its first level; 0 when none does.
    uint32_t keycodeFor(uint32_t keysym) const;
    // Presses the keys in order and releases them in reverse; false when a key is missing or the
    // connection is lost.
    bool tap(const std::vector<uint32_t>& keysyms);

private:
    void key(uint32_t xkbKeycode, bool press);
    WaylandClient& client_;
    xkb_context* context_ = nullptr;
    xkb_keymap* keymap_ = nullptr;
    xkb_state* state_ = nullptr;
    zwp_virtual_keyboard_v1* keyboard_ = nullptr;
    uint32_t time_ = 0;
};

} // namespace talvora::wayland
