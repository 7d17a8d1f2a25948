#pragma once
// PasteKeystroke through the RemoteDesktop portal's keyboard. The chord is sent as key symbols, so
// the desktop finds the keys on whatever layout the user has.

#include "platform/ClipboardAccess.h"

#include <memory>

namespace talvora::portal {

class RemoteDesktopSession;

class PortalPasteKeystroke : public PasteKeystroke {
public:
    explicit PortalPasteKeystroke(std::shared_ptr<RemoteDesktopSession> session);
    bool sendPaste(PasteChord chord) override;

private:
    std::shared_ptr<RemoteDesktopSession> session_;
};

} // namespace talvora::portal
