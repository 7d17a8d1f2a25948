#include "platform/portal/PortalPasteKeystroke.h"

#include "platform/portal/RemoteDesktopSession.h"

#include <X11/keysym.h>

#include <vector>

namespace talvora::portal {

PortalPasteKeystroke::PortalPasteKeystroke(std::shared_ptr<RemoteDesktopSession> session)
    : session_(std::move(session)) {}

bool PortalPasteKeystroke::sendPaste(PasteChord chord) {
    std::vector<unsigned long> keys;
    switch (chord) {
    case PasteChord::ctrlV: keys = {XK_Control_L, XK_v}; break;
    case PasteChord::ctrlShiftV: keys = {XK_Control_L, XK_Shift_L, XK_v}; break;
    case PasteChord::shiftInsert: keys = {XK_Shift_L, XK_Insert}; break;
    }
    size_t pressed = 0;
    for (; pressed < keys.size(); ++pressed)
        if (!session_->sendKeysym(keys[pressed], true)) break;
    // Whatever went down comes up again, in reverse order, even when a later key failed.
    for (size_t i = pressed; i-- > 0;) session_->sendKeysym(keys[i], false);
    return pressed == keys.size();
}

} // namespace talvora::portal
