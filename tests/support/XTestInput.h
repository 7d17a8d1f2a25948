#pragma once
// The user's pointer and keyboard on the harness display, through XTest: a click goes to whatever
// window lies under that point of the screen, typing goes to the window that has the focus, as the
// X server delivers them. Waits between the events let the event loop of the test take them in.

#include <QPoint>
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

    void moveTo(QPoint at);
    // A left click at a point of the screen.
    void click(QPoint at);
    // A left click on the middle of a widget, or on a point of it, as it lies on the screen.
    void click(const QWidget* w);
    void click(const QWidget* w, QPoint local);

    // Taps a key given by its key symbol's name ("Return", "Tab", "BackSpace").
    void tap(const char* keySymbolName);
    // Types printable ASCII text, with Shift for the characters that need it.
    void type(const QString& text);

private:
    void key(unsigned code, bool down);
    void typeSym(unsigned long sym);

    void* display_;
};

} // namespace talvora::test
