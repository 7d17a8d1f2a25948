#pragma once
// What the compositor offers the wlroots back ends, from its globals (never the desktop's name).

#include "platform/SessionBackends.h"

namespace talvora::wayland {

inline constexpr const char* virtualKeyboardGlobal = "zwp_virtual_keyboard_manager_v1";
inline constexpr const char* dataControlGlobal = "zwlr_data_control_manager_v1";
inline constexpr const char* layerShellGlobal = "zwlr_layer_shell_v1";
inline constexpr const char* foreignToplevelGlobal = "zwlr_foreign_toplevel_manager_v1";

struct WlrOffer {
    bool connected = false; // a compositor answered at WAYLAND_DISPLAY
    bool virtualKeyboard = false;
    bool dataControl = false;
    bool layerShell = false;
    bool foreignToplevel = false;
};

// From the globals the compositor lists.
WlrOffer wlrOfferFrom(const std::vector<std::string>& globals);
// The shared connection's offer (nothing where no compositor answers).
WlrOffer probeWlrOffer();

// The report for a Wayland session from the compositor's offer: which wlroots back end serves each
// capability, or why none does. `holdBinding` says whether the hold command is answered (the
// session bus is there).
SessionBackends wlrSessionBackends(const WlrOffer& offer, const std::vector<std::string>& globals, bool holdBinding);

} // namespace talvora::wayland
