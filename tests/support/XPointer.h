#pragma once
// The user's pointer on the harness display, through XTest: moves, presses and releases of the
// left button at points of the screen, with the event loop running between the steps so that the
// window under the pointer sees each one as it would from a mouse. Include after Qt and gtest
// headers: Xlib defines macros of common names.

#include "support/Harness.h"

#include <QPoint>

#include <cstdlib>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace talvora::test {

class XPointer {
public:
    XPointer() : dpy_(XOpenDisplay(nullptr)) {}
    ~XPointer() {
        if (dpy_) XCloseDisplay(dpy_);
    }
    XPointer(const XPointer&) = delete;
    XPointer& operator=(const XPointer&) = delete;

    bool ok() const { return dpy_ != nullptr; }

    void moveTo(QPoint at, double settle = 0.05) {
        XTestFakeMotionEvent(dpy_, -1, at.x(), at.y(), CurrentTime);
        XSync(dpy_, False);
        spinFor(settle);
    }
    void press(double settle = 0.05) { button(true, settle); }
    void release(double settle = 0.05) { button(false, settle); }
    void click(QPoint at) {
        moveTo(at);
        press();
        release();
    }
    // Presses at `from`, moves to `to` in a few steps, and releases there: a text selection.
    void drag(QPoint from, QPoint to, int steps = 6) {
        moveTo(from);
        press();
        for (int i = 1; i <= steps; ++i) moveTo(from + (to - from) * i / steps, 0.02);
        release();
    }

    // Turns the wheel at the pointer: positive notches scroll down, negative ones up.
    void wheel(int notches) {
        const unsigned wheelButton = notches > 0 ? 5 : 4;
        for (int i = 0; i < std::abs(notches); ++i) {
            XTestFakeButtonEvent(dpy_, wheelButton, True, CurrentTime);
            XTestFakeButtonEvent(dpy_, wheelButton, False, CurrentTime);
            XSync(dpy_, False);
            spinFor(0.03);
        }
    }

private:
    void button(bool down, double settle) {
        XTestFakeButtonEvent(dpy_, 1, down ? True : False, CurrentTime);
        XSync(dpy_, False);
        spinFor(settle);
    }

    Display* dpy_;
};

} // namespace talvora::test
