#pragma once
#include "platform/ClipboardAccess.h"

#include <memory>

typedef struct _XDisplay Display;

namespace talvora::x11 {

class X11Connection;

// The paste chord through XTest. V is found by its key symbol in the current keymap (any group or
// level), else the key at V's place on a PC keyboard; Insert only by its key symbol. Every event sent is noted as ours first
// (InjectedKeys), so the hold-key watcher never takes it for the user's.
class X11PasteKeystroke : public PasteKeystroke {
public:
    // The evdev key code of the key labelled V on a PC keyboard.
    static constexpr unsigned fallbackVKeycode = 55;

    X11PasteKeystroke();
    ~X11PasteKeystroke() override;
    bool sendPaste(PasteChord chord) override;
    // By a grab of our own for an instant (released at once): refused when another client holds one.
    bool keyboardFree() override;

    // The key code that types V (or v) on this display's keymap; 0 when none is usable.
    static unsigned vKeycode(Display* display);

private:
    std::unique_ptr<X11Connection> conn_;
};

} // namespace talvora::x11
