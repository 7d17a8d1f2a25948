#include "platform/wayland/VirtualKeyboardPaste.h"

#include "platform/wayland/VirtualKeyboard.h"

#include <xkbcommon/xkbcommon-keysyms.h>

namespace talvora::wayland {

bool VirtualKeyboardPaste::sendPaste(PasteChord chord) {
    VirtualKeyboard* keyboard = keyboard_ ? keyboard_ : VirtualKeyboard::shared();
    if (!keyboard) return false;
    switch (chord) {
    case PasteChord::ctrlV: return keyboard->tap({XKB_KEY_Control_L, XKB_KEY_v});
    case PasteChord::ctrlShiftV: return keyboard->tap({XKB_KEY_Control_L, XKB_KEY_Shift_L, XKB_KEY_v});
    case PasteChord::shiftInsert: return keyboard->tap({XKB_KEY_Shift_L, XKB_KEY_Insert});
    }
    return false;
}

} // namespace talvora::wayland
