/*
 * Reads the system tray's colours on a connection that lives for one call only. The tray manager
 * is found as the owner of this screen's tray selection. The foreground comes from the manager's
 * colour property. The background is sampled from the screen around the manager's window, and only
 * when nothing owns the compositing-manager selection. The display is registered with the error
 * filter for the whole read, and XSync runs before it is unregistered, so errors about a vanished
 * window are handled while the filter still covers this display.
 */
#include "platform/x11/X11TrayColours.h"

#include "platform/x11/X11ErrorFilter.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <algorithm>
#include <map>
#include <string>

namespace talvora::x11 {

namespace {

// Only the first three items, the foreground, are used. The property must have format 32, where
// Xlib returns each item as a C long, and at least three items. Each 16-bit channel is clamped to
// 0xffff and shifted down to 8 bits, so 0x8080 becomes 128.
std::optional<QColor> foregroundOf(Display* d, Window manager) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::optional<QColor> colour;
    // Twelve cardinals, 16 bits a channel: foreground, error, warning and success, each red, green, blue.
    if (XGetWindowProperty(d, manager, XInternAtom(d, "_NET_SYSTEM_TRAY_COLORS", False), 0, 12, False, XA_CARDINAL,
                           &type, &format, &count, &after, &data) == Success &&
        data && format == 32 && count >= 3) {
        const auto* v = reinterpret_cast<const unsigned long*>(data);
        auto channel = [](unsigned long x) { return int(std::min(x, 0xffffUL) >> 8); };
        colour = QColor(channel(v[0]), channel(v[1]), channel(v[2]));
    }
    if (data) XFree(data);
    return colour;
}

// Samples a strip from four pixels left of the window to four pixels right of it, over the
// window's height, clipped to the screen. A height of zero still samples one row. For example, a
// window 100 wide at x 2 gives columns 0 to 106. The most frequent pixel value wins; on a tie, the
// lowest pixel value wins, because max_element returns the first maximum in map order. The default
// colormap turns that value into 16-bit channels, which are then cut to 8 bits.
std::optional<QColor> backgroundAround(Display* d, Window manager) {
    const Window root = DefaultRootWindow(d);
    XWindowAttributes attrs;
    if (!XGetWindowAttributes(d, manager, &attrs) || attrs.map_state != IsViewable) return std::nullopt;
    int x = 0, y = 0;
    Window child = None;
    if (!XTranslateCoordinates(d, manager, root, 0, 0, &x, &y, &child)) return std::nullopt;
    // The manager's window and a few pixels beside it: the panel shows there even when the icons
    // fill the window.
    const int margin = 4;
    const int left = std::max(0, x - margin), top = std::max(0, y);
    const int right = std::min(DisplayWidth(d, DefaultScreen(d)), x + attrs.width + margin);
    const int bottom = std::min(DisplayHeight(d, DefaultScreen(d)), y + std::max(attrs.height, 1));
    if (right <= left || bottom <= top) return std::nullopt;
    XImage* image = XGetImage(d, root, left, top, unsigned(right - left), unsigned(bottom - top), AllPlanes, ZPixmap);
    if (!image) return std::nullopt;
    std::map<unsigned long, int> counts;
    for (int row = 0; row < bottom - top; ++row)
        for (int col = 0; col < right - left; ++col) ++counts[XGetPixel(image, col, row)];
    const auto most = std::max_element(counts.begin(), counts.end(),
                                       [](const auto& a, const auto& b) { return a.second < b.second; });
    XColor c;
    c.pixel = most->first;
    XDestroyImage(image);
    XQueryColor(d, DefaultColormap(d, DefaultScreen(d)), &c);
    return QColor(c.red >> 8, c.green >> 8, c.blue >> 8);
}

} // namespace

TrayColours readTrayColours(const char* displayName) {
    TrayColours colours;
    Display* d = XOpenDisplay(displayName);
    if (!d) return colours;
    registerPrivateDisplay(d); // the manager's window may go away meanwhile
    const std::string screen = std::to_string(DefaultScreen(d));
    const Window manager = XGetSelectionOwner(d, XInternAtom(d, ("_NET_SYSTEM_TRAY_S" + screen).c_str(), False));
    if (manager != None) {
        colours.foreground = foregroundOf(d, manager);
        const bool compositing =
            XGetSelectionOwner(d, XInternAtom(d, ("_NET_WM_CM_S" + screen).c_str(), False)) != None;
        if (!compositing) colours.background = backgroundAround(d, manager);
    }
    XSync(d, False);
    unregisterPrivateDisplay(d);
    XCloseDisplay(d);
    return colours;
}

} // namespace talvora::x11
