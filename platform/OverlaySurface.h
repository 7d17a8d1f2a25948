#pragma once
// A floating picture on the desktop's own overlay layer, where a window of ours cannot float
// (Wayland compositors place and stack ordinary windows themselves): it never takes the keyboard
// and lets the pointer through. The overlay draws its bubble into an image and shows it here.

#include <QImage>

namespace talvora {

class OverlaySurface {
public:
    virtual ~OverlaySurface() = default;
    // Shows the image (premultiplied ARGB) centred across the output, its top edge `top` pixels
    // below the output's top; false when the compositor would not show it. An image with a device
    // pixel ratio above 1 (drawn at scale()) shows at its size in logical pixels, sharp.
    virtual bool show(const QImage& image, int top) = 0;
    // The scale of the output the picture lands on: draw it that many pixels per logical pixel.
    virtual int scale() const { return 1; }
    virtual void hide() = 0;
    virtual bool isShown() const = 0;
};

} // namespace talvora
