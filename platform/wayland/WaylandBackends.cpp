#include "platform/wayland/WaylandBackends.h"

#include "platform/wayland/WaylandClient.h"

#include <algorithm>

namespace talvora::wayland {

WlrOffer wlrOfferFrom(const std::vector<std::string>& globals) {
    auto has = [&](const char* name) { return std::find(globals.begin(), globals.end(), name) != globals.end(); };
    WlrOffer offer;
    offer.connected = true;
    offer.virtualKeyboard = has(virtualKeyboardGlobal);
    offer.dataControl = has(dataControlGlobal);
    offer.layerShell = has(layerShellGlobal);
    offer.foreignToplevel = has(foreignToplevelGlobal);
    return offer;
}

WlrOffer probeWlrOffer() {
    WaylandClient* client = WaylandClient::shared();
    return client ? wlrOfferFrom(client->globalNames()) : WlrOffer{};
}

SessionBackends wlrSessionBackends(const WlrOffer& offer, const std::vector<std::string>& globals, bool holdBinding) {
    SessionBackends b;
    b.waylandSession = true;
    for (const char* name : {virtualKeyboardGlobal, dataControlGlobal, layerShellGlobal, foreignToplevelGlobal})
        if (std::find(globals.begin(), globals.end(), name) != globals.end()) b.waylandGlobals.push_back(name);
    const std::string noCompositor = "no Wayland compositor answers at WAYLAND_DISPLAY";
    if (holdBinding)
        b.holdKey.backend = "compositor binding";
    else
        b.holdKey.whyNone = "no session bus for the compositor's binding to reach";
    if (!offer.connected) {
        b.paste.whyNone = b.clipboard.whyNone = b.overlay.whyNone = b.frontWindow.whyNone = noCompositor;
        return b;
    }
    if (offer.virtualKeyboard)
        b.paste.backend = "virtual keyboard";
    else
        b.paste.whyNone = "the compositor offers no virtual keyboard";
    if (offer.dataControl)
        b.clipboard.backend = "wlr data-control";
    else
        b.clipboard.whyNone = "the compositor offers no clipboard control";
    if (offer.layerShell)
        b.overlay.backend = "layer shell";
    else
        b.overlay.whyNone = "the compositor offers no layer shell: the preview cannot show";
    if (offer.foreignToplevel)
        b.frontWindow.backend = "foreign toplevel";
    else
        b.frontWindow.whyNone = "the compositor does not say which window is in front";
    return b;
}

} // namespace talvora::wayland
