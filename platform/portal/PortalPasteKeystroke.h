#pragma once
// PasteKeystroke through the RemoteDesktop portal's keyboard. The chord is sent as the keys' evdev
// codes: Control, Shift, Insert and the key where a US layout has V, as a paste chord is bound to
// the key's place on Cyrillic, Greek and Hebrew layouts as well.

#include "platform/ClipboardAccess.h"

#include <memory>

namespace talvora::portal {

class RemoteDesktopSession;

class PortalPasteKeystroke : public PasteKeystroke {
public:
    // `otherwise` sends the chord where the portal proves not to offer RemoteDesktop.
    explicit PortalPasteKeystroke(std::shared_ptr<RemoteDesktopSession> session,
                                  std::unique_ptr<PasteKeystroke> otherwise = nullptr);
    bool sendPaste(PasteChord chord) override;
    void afterSent(std::function<void()> done) override;
    double settleSeconds() const override { return otherwise() ? otherwise_->settleSeconds() : 0.25; }
    bool keyboardFree() override { return otherwise() ? otherwise_->keyboardFree() : true; }

private:
    bool otherwise() const;
    std::shared_ptr<RemoteDesktopSession> session_;
    std::unique_ptr<PasteKeystroke> otherwise_;
};

} // namespace talvora::portal
