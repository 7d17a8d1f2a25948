#pragma once
// The bubble through XWayland where the Wayland compositor has no layer shell (GNOME's mutter): an
// override-redirect X11 window, which mutter stacks above every managed window, native ones too.
// The window manager never sees it, so it is never given the focus; it takes no input (WM_HINTS
// input false, an empty input shape) and lets the pointer through.

#include "platform/OverlaySurface.h"

#include <memory>

namespace talvora::x11 {

class XWaylandOverlaySurface : public OverlaySurface {
public:
    XWaylandOverlaySurface();
    ~XWaylandOverlaySurface() override;
    bool show(const QImage& image, int top) override;
    void hide() override;
    bool isShown() const override;

private:
    class Window;
    std::unique_ptr<Window> window_;
};

} // namespace talvora::x11
