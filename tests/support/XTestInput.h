#pragma once
// The user's pointer and keyboard on the harness display, through XTest: a click goes to whatever
// window lies under that point of the screen, typing goes to the window that has the focus, as the
// X server delivers them. The event loop of the test runs between the steps, so the window under
// the pointer sees each one as it would from a mouse or a keyboard.

#include <QPoint>
#include <QRect>
#include <QString>

class QWidget;

namespace talvora::test {

class XTestInput {
public:
    XTestInput();
    ~XTestInput();
    XTestInput(const XTestInput&) = delete;
    XTestInput& operator=(const XTestInput&) = delete;

    bool ok() const { return display_ != nullptr; }

    void moveTo(QPoint at, double settle = 0.05);
    // The left button, at wherever the pointer is.
    void press(double settle = 0.05);
    void release(double settle = 0.05);
    // A left click at a point of the screen.
    void click(QPoint at);
    // A left click on the middle of a widget, or on a point of it, as it lies on the screen.
    void click(const QWidget* w);
    void click(const QWidget* w, QPoint local);
    // Presses at `from`, moves to `to` in a few steps, and releases there: a text selection.
    void drag(QPoint from, QPoint to, int steps = 6);
    // Turns the wheel at the pointer: positive notches scroll down, negative ones up.
    void wheel(int notches);

    // Taps a key given by its key symbol's name ("Return", "Tab", "BackSpace").
    void tap(const char* keySymbolName);
    // Types printable ASCII text, with Shift for the characters that need it.
    void type(const QString& text);

private:
    void button(unsigned number, bool down, double settle);
    void key(unsigned code, bool down);
    void typeSym(unsigned long sym);

    void* display_;
};

// Activates a shown window and waits until the window manager has stopped moving it, so that
// points taken from its widgets are where the pointer will find them.
bool placedForPointer(QWidget* window);

// A widget's rectangle in screen coordinates.
QRect onScreen(const QWidget* widget);
// Moves `window` so that the bottom of `widget` (one of its children) lies `room` pixels above the
// bottom of the work area, and waits until it is placed.
bool putAboveWorkAreaBottom(QWidget* window, const QWidget* widget, int room);

} // namespace talvora::test
