#include "platform/x11/X11PasteKeystroke.h"

#include "platform/x11/X11Connection.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace talvora::x11 {

X11PasteKeystroke::X11PasteKeystroke() = default;
X11PasteKeystroke::~X11PasteKeystroke() = default;

bool X11PasteKeystroke::sendPaste() {
    if (!conn_)
        conn_ = std::make_unique<X11Connection>();
    if (!conn_->isOpen())
        return false;
    Display* d = conn_->display();
    int ev, err, major, minor;
    if (!XTestQueryExtension(d, &ev, &err, &major, &minor))
        return false;
    KeyCode ctrl = XKeysymToKeycode(d, XK_Control_L);
    KeyCode v = XKeysymToKeycode(d, XK_v);
    if (!v)
        v = XKeysymToKeycode(d, XK_V);
    if (!ctrl || !v)
        return false;
    bool ok = XTestFakeKeyEvent(d, ctrl, True, CurrentTime) && XTestFakeKeyEvent(d, v, True, CurrentTime) &&
              XTestFakeKeyEvent(d, v, False, CurrentTime);
    ok = XTestFakeKeyEvent(d, ctrl, False, CurrentTime) && ok;
    XSync(d, False);
    return ok;
}

} // namespace talvora::x11
