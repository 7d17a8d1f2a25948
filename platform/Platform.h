#pragma once
// The desktop as the services reach it: every facility behind one of the small interfaces beside
// this file. The process has one set, the Linux one unless a test installs its own before first use.

#include "platform/AudioInputBackend.h"
#include "platform/ClipboardAccess.h"
#include "platform/DisplayCapabilities.h"
#include "platform/FrontApplication.h"
#include "platform/KeyEventSource.h"
#include "platform/OverlaySurface.h"
#include "platform/PowerSourceReader.h"
#include "platform/SecretStore.h"
#include "platform/SessionBackends.h"
#include "platform/ShellCommandRunner.h"
#include "platform/TrayColours.h"

#include <functional>
#include <memory>

namespace talvora {

class Platform {
public:
    virtual ~Platform() = default;

    // Shared by the whole process.
    virtual AudioInputBackend& audioInput() = 0;
    virtual std::shared_ptr<SecretStore> secretStore() = 0;
    virtual ShellCommandRunner& shellRunner() = 0;
    // Asked each time: the answer can change while the application runs.
    virtual DisplayCapabilities displayCapabilities() = 0;
    virtual TrayColours trayColours() = 0;
    // Which back end serves each capability in this session (worked out once, on first use).
    virtual SessionBackends sessionBackends() { return {}; }
    // The user's choice to read the keyboard devices (evdev) for the hold key in a Wayland session;
    // key sources made after it follow it.
    virtual void setKeyboardDevicesEnabled(bool /*enabled*/) {}
    // Asks the desktop again for what it refused or ended (its portal dialogs); nothing where
    // nothing can be asked.
    virtual void requestSessionAccess() {}
    // `changed` runs on the main thread whenever sessionBackends() would answer otherwise by
    // itself (a desktop dialog answered, a portal session ended or a portal come late).
    virtual void watchSessionBackends(std::function<void()> /*changed*/) {}

    // One per user of the facility.
    virtual std::unique_ptr<PowerSourceReader> powerSourceReader() = 0;
    virtual std::unique_ptr<KeyEventSource> keyEventSource() = 0;
    virtual std::unique_ptr<ClipboardStore> clipboardStore(ClipboardSelection selection) = 0;
    virtual std::unique_ptr<ClipboardOwner> clipboardOwner(ClipboardSelection selection) = 0;
    virtual std::unique_ptr<PasteKeystroke> pasteKeystroke() = 0;
    virtual std::unique_ptr<FrontApplicationTracker> frontApplicationTracker() = 0;
    // Where the overlay's windows cannot float by themselves (a Wayland compositor's layer shell);
    // null: the overlay shows its own windows.
    virtual std::unique_ptr<OverlaySurface> overlaySurface() { return nullptr; }
};

// The process's set, made on first use.
Platform& platform();
// Replaces the set before anything used it (tests); false when it was already in use.
bool installPlatform(std::unique_ptr<Platform> replacement);

// X11, PulseAudio, the Secret Service, UPower or sysfs, and the POSIX shell.
std::unique_ptr<Platform> makeLinuxPlatform();

} // namespace talvora
