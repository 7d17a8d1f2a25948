#pragma once
// The hold key and the paste of a Wayland session through the desktop portal (GlobalShortcuts,
// RemoteDesktop) and, when the user turned it on, the keyboard devices (evdev). One portal session
// of each kind serves the whole run, whoever asks for a key source or a paste keystroke. Main thread.

#include "platform/ClipboardAccess.h"
#include "platform/KeyEventSource.h"
#include "platform/SessionBackends.h"

#include <QDBusConnection>
#include <QString>

#include <functional>
#include <memory>

namespace talvora {

namespace portal {
class GlobalShortcutsSession;
class RemoteDesktopSession;
} // namespace portal

class PortalEvdevBackends {
public:
    // `inputFolder`: where the keyboard devices are (/dev/input); `tokenFile`: the remembered grant of
    // the RemoteDesktop portal.
    PortalEvdevBackends(QDBusConnection bus, std::string inputFolder, QString tokenFile);
    ~PortalEvdevBackends();

    void setKeyboardDevicesEnabled(bool enabled) { keyboardDevices_ = enabled; }
    bool keyboardDevicesEnabled() const { return keyboardDevices_; }

    // The keyboard devices when turned on, else the GlobalShortcuts portal where offered; none otherwise.
    std::unique_ptr<KeyEventSource> keyEventSource();
    // The RemoteDesktop portal where it may be offered (its session is started here), with
    // `otherwise` for when it proves not to be; `otherwise` alone where it is known not to be.
    std::unique_ptr<PasteKeystroke> pasteKeystroke(std::unique_ptr<PasteKeystroke> otherwise);
    // Opens the desktop's dialogs again for a session that was refused or ended.
    void requestAccess();
    // Says what serves the hold key and the paste, or why nothing here does. `backends` comes with
    // the other back ends' answers: its hold key is the hold command's (which serves beside the
    // sources here), its paste stays where it serves.
    void describe(SessionBackends& backends);
    // Called on the main thread when a portal session's state or what the desktop says changes.
    std::function<void()> onChanged;

private:
    void describeHoldKey(CapabilityBackend& holdKey);
    void describePaste(CapabilityBackend& paste);

    QDBusConnection bus_;
    std::string inputFolder_;
    bool keyboardDevices_ = false;
    std::shared_ptr<portal::GlobalShortcutsSession> shortcuts_;
    std::shared_ptr<portal::RemoteDesktopSession> remoteDesktop_;
};

// Where the RemoteDesktop grant is remembered: $XDG_STATE_HOME/Talvora/remote-desktop-token, its
// folder made 0700; empty (nothing is remembered) when that folder is refused (base/UserFolders.h).
QString remoteDesktopTokenFile();

} // namespace talvora
