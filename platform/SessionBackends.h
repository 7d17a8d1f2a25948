#pragma once
// Which back end serves each desktop capability in this session, and, where none does, why. The
// platform fills it from what the session offers (the Wayland compositor's globals, the desktop
// portal's interfaces, the X display's extensions), never from the desktop's name; the start-up
// line, setup and the Permissions tab show it as it stands.

#include <string>
#include <vector>

namespace talvora {

struct CapabilityBackend {
    // The back end's name as the user is told it ("compositor binding", "virtual keyboard",
    // "wlr data-control", "layer shell", "foreign toplevel", "X11 XInput2", ...); empty: none.
    std::string backend;
    // Why none serves, in the user's terms (empty while a back end serves; beside a back end that
    // serves only part, such as XWayland's X11 programs, what the rest needs).
    std::string whyNone;
    bool served() const { return !backend.empty(); }
};

struct SessionBackends {
    bool waylandSession = false;
    // The compositor's globals that the Wayland back ends use, as offered ("zwp_virtual_keyboard_manager_v1",
    // "zwlr_data_control_manager_v1", "zwlr_layer_shell_v1", "zwlr_foreign_toplevel_manager_v1").
    std::vector<std::string> waylandGlobals;
    CapabilityBackend holdKey;
    CapabilityBackend paste;
    CapabilityBackend clipboard;
    CapabilityBackend overlay;
    CapabilityBackend frontWindow;
};

} // namespace talvora
