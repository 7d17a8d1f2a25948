#pragma once
#include "platform/ClipboardAccess.h"

#include <memory>

namespace talvora::x11 {

class X11Connection;

// Ctrl+V through XTest, key codes from the current keymap.
class X11PasteKeystroke : public PasteKeystroke {
public:
    X11PasteKeystroke();
    ~X11PasteKeystroke() override;
    bool sendPaste() override;

private:
    std::unique_ptr<X11Connection> conn_;
};

} // namespace talvora::x11
