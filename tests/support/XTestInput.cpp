/*
 * Implements the XTest driver declared in the header. One display connection is opened at
 * construction and closed at destruction, and every motion, button and key event is faked through
 * it. moveTo, button and key flush each event with XSync; moveTo and button then spin the test's
 * event loop for a settle time, and typeSym does so once after each key. Clicks, drags and wheel
 * turns are built from moveTo and button. Typing maps a key symbol to a key code on the current
 * layout and holds Shift when the symbol sits on the key's shifted level. The free helpers wait
 * until a window stops moving, so screen points taken from its widgets stay valid.
 */
#include "support/XTestInput.h"

#include "support/Harness.h"

#include <QScreen>
#include <QTest>
#include <QWidget>

#include <cstdlib>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace talvora::test {

namespace {
// The header keeps the connection as void* and includes no Xlib header; this turns it back into a
// Display*.
Display* dpy(void* d) { return static_cast<Display*>(d); }
} // namespace

// XOpenDisplay(nullptr) uses $DISPLAY; when it fails, display_ stays null and ok() reports false.
XTestInput::XTestInput() : display_(XOpenDisplay(nullptr)) {}

XTestInput::~XTestInput() {
    if (display_) XCloseDisplay(dpy(display_));
}

void XTestInput::moveTo(QPoint at, double settle) {
    XTestFakeMotionEvent(dpy(display_), -1, at.x(), at.y(), CurrentTime);
    XSync(dpy(display_), False);
    spinFor(settle);
}

// Button 1 is the left button, and 4 and 5 are the wheel. XSync waits until the server has handled
// the request; the event loop then runs for `settle` seconds, so the window reacts before the next
// step.
void XTestInput::button(unsigned number, bool down, double settle) {
    XTestFakeButtonEvent(dpy(display_), number, down ? True : False, CurrentTime);
    XSync(dpy(display_), False);
    spinFor(settle);
}

void XTestInput::press(double settle) { button(1, true, settle); }

void XTestInput::release(double settle) { button(1, false, settle); }

void XTestInput::click(QPoint at) {
    moveTo(at);
    press();
    // The release settles for 0.1 s rather than the default 0.05 s, so the event loop runs longer
    // after the click before the caller goes on.
    release(0.1);
}

void XTestInput::drag(QPoint from, QPoint to, int steps) {
    moveTo(from);
    press();
    // QPoint divided by an int rounds each point. E.g. from (0,0) to (60,30) in 6 steps passes
    // (10,5), (20,10) … and ends exactly on (60,30). With steps 0 it releases at `from`.
    for (int i = 1; i <= steps; ++i) moveTo(from + (to - from) * i / steps, 0.02);
    release();
}

// Each notch is a press and release of button 5 (down) or 4 (up), and only the release settles.
// E.g. -3 sends three clicks of button 4; 0 sends nothing.
void XTestInput::wheel(int notches) {
    const unsigned wheelButton = notches > 0 ? 5 : 4;
    for (int i = 0; i < std::abs(notches); ++i) {
        button(wheelButton, true, 0);
        button(wheelButton, false, 0.03);
    }
}

// The click goes to whatever window lies at that screen point, so the widget has to be shown and
// uncovered there.
void XTestInput::click(const QWidget* w) { click(w->mapToGlobal(w->rect().center())); }

void XTestInput::click(const QWidget* w, QPoint local) { click(w->mapToGlobal(local)); }

// The name is looked up as an X key symbol and typed through typeSym, with Shift if that symbol
// needs it.
void XTestInput::tap(const char* keySymbolName) { typeSym(XStringToKeysym(keySymbolName)); }

void XTestInput::type(const QString& text) {
    for (QChar c : text) typeSym(c.unicode()); // Latin-1 key symbols are their character codes
}

// There is no settle here: typeSym sends the whole press and release sequence first and spins once
// at the end.
void XTestInput::key(unsigned code, bool down) {
    XTestFakeKeyEvent(dpy(display_), code, down ? True : False, CurrentTime);
    XSync(dpy(display_), False);
}

void XTestInput::typeSym(unsigned long sym) {
    Display* d = dpy(display_);
    const KeyCode code = XKeysymToKeycode(d, sym);
    // A symbol with no key on the current layout is skipped, so the text is typed with that
    // character left out.
    if (!code) return;
    // Shift is held only when level 0 of the key in group 0 lacks the symbol and level 1 has it.
    // E.g. on a US layout '!' is Shift+1, while 'a' is sent plainly.
    const bool shifted = XkbKeycodeToKeysym(d, code, 0, 0) != sym && XkbKeycodeToKeysym(d, code, 0, 1) == sym;
    const KeyCode shift = XKeysymToKeycode(d, XK_Shift_L);
    if (shifted) key(shift, true);
    key(code, true);
    key(code, false);
    if (shifted) key(shift, false);
    spinFor(0.02);
}

bool placedForPointer(QWidget* window) {
    window->activateWindow();
    if (!QTest::qWaitForWindowActive(window)) return false;
    QPoint at = window->mapToGlobal(QPoint());
    return waitUntil([&] {
        spinFor(0.15);
        const QPoint now = window->mapToGlobal(QPoint());
        const bool still = now == at;
        at = now;
        return still;
    });
}

QRect onScreen(const QWidget* widget) { return QRect(widget->mapToGlobal(QPoint(0, 0)), widget->size()); }

// `below` is the gap from the widget's bottom to the work area's bottom. E.g. with an area bottom
// of 735, a widget bottom of 600 and room 40, below is 135; the window moves down 95, and the
// widget's bottom lands at 695, 40 above.
bool putAboveWorkAreaBottom(QWidget* window, const QWidget* widget, int room) {
    const int below = window->screen()->availableGeometry().bottom() - onScreen(widget).bottom();
    window->move(window->pos() + QPoint(0, below - room));
    return placedForPointer(window);
}

} // namespace talvora::test
