#pragma once
// The paste chord through the compositor's virtual keyboard.

#include "platform/ClipboardAccess.h"

namespace talvora::wayland {

class VirtualKeyboard;

class VirtualKeyboardPaste : public PasteKeystroke {
public:
    // On the process's keyboard, or on the given one (which outlives this).
    explicit VirtualKeyboardPaste(VirtualKeyboard* keyboard = nullptr) : keyboard_(keyboard) {}
    bool sendPaste(PasteChord chord) override;

private:
    VirtualKeyboard* keyboard_;
};

} // namespace talvora::wayland
