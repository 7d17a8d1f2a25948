#include "platform/wayland/VirtualKeyboard.h"

#include "platform/wayland/WaylandClient.h"
#include "virtual-keyboard-unstable-v1-client-protocol.h"

#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

namespace talvora::wayland {

namespace {

// The keymap, in a sealed memory file the compositor maps.
int keymapFile(const char* text, size_t size) {
    int fd = memfd_create("talvora-keymap", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0) return -1;
    size_t done = 0;
    while (done < size) {
        ssize_t n = write(fd, text + done, size - done);
        if (n <= 0) {
            close(fd);
            return -1;
        }
        done += size_t(n);
    }
    fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL);
    return fd;
}

} // namespace

VirtualKeyboard* VirtualKeyboard::shared() {
    static std::once_flag once;
    static VirtualKeyboard* keyboard = nullptr;
    std::call_once(once, [] {
        WaylandClient* client = WaylandClient::shared();
        if (!client) return;
        auto* k = new VirtualKeyboard(*client);
        if (k->isReady())
            keyboard = k;
        else
            delete k;
    });
    return keyboard;
}

VirtualKeyboard::VirtualKeyboard(WaylandClient& client) : client_(client) {
    wl_seat* seat = client_.seat();
    auto* manager = static_cast<zwp_virtual_keyboard_manager_v1*>(client_.bind(&zwp_virtual_keyboard_manager_v1_interface, 1));
    if (!seat || !manager) {
        if (manager) zwp_virtual_keyboard_manager_v1_destroy(manager);
        return;
    }
    context_ = xkb_context_new(XKB_CONTEXT_NO_ENVIRONMENT_NAMES);
    const xkb_rule_names names = {"evdev", "pc105", "us", "", ""};
    keymap_ = context_ ? xkb_keymap_new_from_names(context_, &names, XKB_KEYMAP_COMPILE_NO_FLAGS) : nullptr;
    char* text = keymap_ ? xkb_keymap_get_as_string(keymap_, XKB_KEYMAP_FORMAT_TEXT_V1) : nullptr;
    const int fd = text ? keymapFile(text, std::strlen(text) + 1) : -1;
    if (fd >= 0) {
        state_ = xkb_state_new(keymap_);
        keyboard_ = zwp_virtual_keyboard_manager_v1_create_virtual_keyboard(manager, seat);
        zwp_virtual_keyboard_v1_keymap(keyboard_, XKB_KEYMAP_FORMAT_TEXT_V1, fd, uint32_t(std::strlen(text) + 1));
        close(fd);
        // A compositor that refuses the keyboard ends the connection here rather than at the first paste.
        if (!client_.roundtripAlone()) keyboard_ = nullptr;
    }
    free(text);
    zwp_virtual_keyboard_manager_v1_destroy(manager);
}

VirtualKeyboard::~VirtualKeyboard() {
    if (keyboard_) zwp_virtual_keyboard_v1_destroy(keyboard_);
    if (state_) xkb_state_unref(state_);
    if (keymap_) xkb_keymap_unref(keymap_);
    if (context_) xkb_context_unref(context_);
}

uint32_t VirtualKeyboard::keycodeFor(uint32_t keysym) const {
    if (!keymap_) return 0;
    for (xkb_keycode_t code = xkb_keymap_min_keycode(keymap_); code <= xkb_keymap_max_keycode(keymap_); ++code) {
        const xkb_keysym_t* syms = nullptr;
        const int n = xkb_keymap_key_get_syms_by_level(keymap_, code, 0, 0, &syms);
        for (int i = 0; i < n; ++i)
            if (syms[i] == keysym) return code;
    }
    return 0;
}

void VirtualKeyboard::key(uint32_t code, bool press) {
    // Evdev codes on the wire, xkb codes in the keymap: 8 apart.
    zwp_virtual_keyboard_v1_key(keyboard_, ++time_, code - 8,
                                press ? WL_KEYBOARD_KEY_STATE_PRESSED : WL_KEYBOARD_KEY_STATE_RELEASED);
    const auto changed = xkb_state_update_key(state_, code, press ? XKB_KEY_DOWN : XKB_KEY_UP);
    if (changed & (XKB_STATE_MODS_DEPRESSED | XKB_STATE_MODS_LATCHED | XKB_STATE_MODS_LOCKED | XKB_STATE_LAYOUT_EFFECTIVE))
        zwp_virtual_keyboard_v1_modifiers(keyboard_, xkb_state_serialize_mods(state_, XKB_STATE_MODS_DEPRESSED),
                                          xkb_state_serialize_mods(state_, XKB_STATE_MODS_LATCHED),
                                          xkb_state_serialize_mods(state_, XKB_STATE_MODS_LOCKED),
                                          xkb_state_serialize_layout(state_, XKB_STATE_LAYOUT_EFFECTIVE));
}

bool VirtualKeyboard::tap(const std::vector<uint32_t>& keysyms) {
    if (!keyboard_) return false;
    std::vector<uint32_t> codes;
    for (uint32_t sym : keysyms) {
        const uint32_t code = keycodeFor(sym);
        if (!code) return false;
        codes.push_back(code);
    }
    // The seat takes our keyboard (and the focused program our keymap) at its first event: a
    // modifier state first, handled before the chord, so that the chord's first key is not lost
    // while the program is still taking the keymap in.
    zwp_virtual_keyboard_v1_modifiers(keyboard_, 0, 0, 0, 0);
    if (!client_.roundtripAlone()) return false;
    usleep(30 * 1000);
    for (uint32_t code : codes) key(code, true);
    for (auto it = codes.rbegin(); it != codes.rend(); ++it) key(*it, false);
    return client_.roundtripAlone();
}

} // namespace talvora::wayland
