// Saves the whole X screen (the root window) as a PNG: talvora-screen-grab OUT.png
#include <QImage>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <cstdio>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: talvora-screen-grab OUT.png\n");
        return 2;
    }
    // XOpenDisplay(nullptr) takes the display from the DISPLAY environment variable; exit status 1
    // covers X failures and a failed save, and 2 only bad usage.
    Display* dpy = XOpenDisplay(nullptr);
    if (!dpy) {
        std::fprintf(stderr, "talvora-screen-grab: cannot open display\n");
        return 1;
    }
    Window root = DefaultRootWindow(dpy);
    XWindowAttributes attrs;
    XGetWindowAttributes(dpy, root, &attrs);
    // Reads the whole root window in ZPixmap form, so XGetPixel returns each pixel packed into one
    // value.
    XImage* img = XGetImage(dpy, root, 0, 0, attrs.width, attrs.height, AllPlanes, ZPixmap);
    if (!img) {
        std::fprintf(stderr, "talvora-screen-grab: XGetImage failed\n");
        return 1;
    }
    QImage out(attrs.width, attrs.height, QImage::Format_RGB32);
    for (int y = 0; y < attrs.height; ++y) {
        auto* line = reinterpret_cast<QRgb*>(out.scanLine(y));
        for (int x = 0; x < attrs.width; ++x) {
            unsigned long p = XGetPixel(img, x, y);
            // With masks 0xff0000, 0xff00 and 0xff, pixel 0xa1b2c3 gives red 0xa1, green 0xb2 and
            // blue 0xc3.
            line[x] = qRgb((p & img->red_mask) >> 16, (p & img->green_mask) >> 8, p & img->blue_mask);
        }
    }
    XDestroyImage(img);
    XCloseDisplay(dpy);
    return out.save(QString::fromLocal8Bit(argv[1]), "PNG") ? 0 : 1;
}
