#include "support/XTestInput.h"

#include "support/Harness.h"

#include <QWidget>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace talvora::test {

namespace {
Display* dpy(void* d) { return static_cast<Display*>(d); }
} // namespace

XTestInput::XTestInput() : display_(XOpenDisplay(nullptr)) {}

XTestInput::~XTestInput() {
    if (display_) XCloseDisplay(dpy(display_));
}

void XTestInput::moveTo(QPoint at) {
    XTestFakeMotionEvent(dpy(display_), -1, at.x(), at.y(), CurrentTime);
    XSync(dpy(display_), False);
    spinFor(0.05);
}

void XTestInput::click(QPoint at) {
    moveTo(at);
    XTestFakeButtonEvent(dpy(display_), 1, True, CurrentTime);
    XSync(dpy(display_), False);
    spinFor(0.05);
    XTestFakeButtonEvent(dpy(display_), 1, False, CurrentTime);
    XSync(dpy(display_), False);
    spinFor(0.1);
}

void XTestInput::click(const QWidget* w) { click(w->mapToGlobal(w->rect().center())); }

void XTestInput::click(const QWidget* w, QPoint local) { click(w->mapToGlobal(local)); }

void XTestInput::tap(const char* keySymbolName) { typeSym(XStringToKeysym(keySymbolName)); }

void XTestInput::type(const QString& text) {
    for (QChar c : text) typeSym(c.unicode()); // Latin-1 key symbols are their character codes
}

void XTestInput::key(unsigned code, bool down) {
    XTestFakeKeyEvent(dpy(display_), code, down ? True : False, CurrentTime);
    XSync(dpy(display_), False);
}

void XTestInput::typeSym(unsigned long sym) {
    Display* d = dpy(display_);
    const KeyCode code = XKeysymToKeycode(d, sym);
    if (!code) return;
    const bool shifted = XkbKeycodeToKeysym(d, code, 0, 0) != sym && XkbKeycodeToKeysym(d, code, 0, 1) == sym;
    const KeyCode shift = XKeysymToKeycode(d, XK_Shift_L);
    if (shifted) key(shift, true);
    key(code, true);
    key(code, false);
    if (shifted) key(shift, false);
    spinFor(0.02);
}

} // namespace talvora::test
