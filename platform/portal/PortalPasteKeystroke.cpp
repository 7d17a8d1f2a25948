/*
 * Sends a paste chord as key presses through the shared RemoteDesktop session. Once that session
 * has been probed and found unavailable, it hands both the chord and the completion callback to
 * the fallback instead. Until the probe is done, the portal path is tried.
 */
#include "platform/portal/PortalPasteKeystroke.h"

#include "platform/portal/RemoteDesktopSession.h"

#include <linux/input-event-codes.h>

#include <vector>

namespace talvora::portal {

PortalPasteKeystroke::PortalPasteKeystroke(std::shared_ptr<RemoteDesktopSession> session,
                                           std::unique_ptr<PasteKeystroke> otherwise)
    : session_(std::move(session)), otherwise_(std::move(otherwise)) {}

// True only with a fallback present and the portal probed and unavailable.
bool PortalPasteKeystroke::otherwise() const { return otherwise_ && session_->probed() && !session_->available(); }

bool PortalPasteKeystroke::sendPaste(PasteChord chord) {
    if (otherwise()) return otherwise_->sendPaste(chord);
    // The modifiers go down first and come up last.
    std::vector<unsigned> keys;
    switch (chord) {
    case PasteChord::ctrlV: keys = {KEY_LEFTCTRL, KEY_V}; break;
    case PasteChord::ctrlShiftV: keys = {KEY_LEFTCTRL, KEY_LEFTSHIFT, KEY_V}; break;
    case PasteChord::shiftInsert: keys = {KEY_LEFTSHIFT, KEY_INSERT}; break;
    }
    // Example: ctrlShiftV with Shift failing leaves pressed at 1, so Ctrl is released and false is
    // returned.
    size_t pressed = 0;
    for (; pressed < keys.size(); ++pressed)
        if (!session_->sendKeycode(keys[pressed], true)) break;
    // Whatever went down comes up again, in reverse order, even when a later key failed.
    for (size_t i = pressed; i-- > 0;) session_->sendKeycode(keys[i], false);
    return pressed == keys.size();
}

void PortalPasteKeystroke::afterSent(std::function<void()> done) {
    if (otherwise()) return otherwise_->afterSent(std::move(done));
    // The session calls done once the keys have been sent.
    session_->whenKeysSent(std::move(done));
}

} // namespace talvora::portal
