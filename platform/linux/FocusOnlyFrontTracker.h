#pragma once
// The window in front where the Wayland compositor does not say which it is: none is ever named,
// so no hold has a window to raise and each text goes to whatever has the focus when it is ready.
// XWayland's active window is no stand-in: the compositor clears it whenever a native window is in
// front, and the last X11 window used would be raised over the user's own.

#include "platform/FrontApplication.h"

namespace talvora {

class FocusOnlyFrontTracker : public FrontApplicationTracker {
public:
    std::optional<FrontApplication> frontmost() override { return std::nullopt; }
    std::optional<FrontApplication> lastExternal() const override { return std::nullopt; }
    bool activate(pid_t) override { return false; }
    bool seesFrontWindow() const override { return false; }
};

} // namespace talvora
