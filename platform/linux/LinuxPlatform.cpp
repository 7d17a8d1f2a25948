// The Linux set of desktop facilities.

#include "platform/Platform.h"
#include "platform/linux/PortalEvdevBackends.h"
#include "platform/power/PowerSourceReaders.h"
#include "platform/process/ProcessShellRunner.h"
#include "platform/pulse/PulseAudioBackend.h"
#include "platform/secret/LibsecretStore.h"
#include "platform/x11/QtClipboardStore.h"
#include "platform/x11/X11Capabilities.h"
#include "platform/x11/X11ClipboardOwner.h"
#include "platform/x11/X11FrontApplicationTracker.h"
#include "platform/x11/X11KeyEventSource.h"
#include "platform/x11/X11PasteKeystroke.h"
#include "platform/x11/X11TrayColours.h"

#include <cstdlib>
#include <mutex>

namespace talvora {

namespace {

class LinuxPlatform : public Platform {
public:
    AudioInputBackend& audioInput() override { return defaultAudioInputBackend(); }
    std::shared_ptr<SecretStore> secretStore() override {
        std::lock_guard lock(mutex_);
        if (!secrets_) secrets_ = makeLibsecretStore();
        return secrets_;
    }
    ShellCommandRunner& shellRunner() override { return systemShellRunner(); }
    DisplayCapabilities displayCapabilities() override { return probeX11Capabilities(); }
    TrayColours trayColours() override { return x11::readTrayColours(); }
    std::unique_ptr<PowerSourceReader> powerSourceReader() override { return makeDefaultPowerSourceReader(); }
    std::unique_ptr<KeyEventSource> keyEventSource() override {
        if (auto source = wayland() ? portalEvdev().keyEventSource() : nullptr) return source;
        return std::make_unique<x11::X11KeyEventSource>();
    }
    std::unique_ptr<ClipboardStore> clipboardStore(ClipboardSelection selection) override {
        return std::make_unique<x11::QtClipboardStore>(selection);
    }
    std::unique_ptr<ClipboardOwner> clipboardOwner(ClipboardSelection selection) override {
        return std::make_unique<x11::X11ClipboardOwner>(selection);
    }
    std::unique_ptr<PasteKeystroke> pasteKeystroke() override {
        if (auto paste = wayland() ? portalEvdev().pasteKeystroke() : nullptr) return paste;
        return std::make_unique<x11::X11PasteKeystroke>();
    }
    void setKeyboardDevicesEnabled(bool enabled) override { portalEvdev().setKeyboardDevicesEnabled(enabled); }
    void requestSessionAccess() override {
        if (wayland()) portalEvdev().requestAccess();
    }
    SessionBackends sessionBackends() override {
        SessionBackends b;
        b.waylandSession = wayland();
        if (!b.waylandSession) return b;
        portalEvdev().describe(b);
        // Where nothing of the session serves, XWayland's display still does, for X11 programs alone:
        // said as such, with what the rest needs.
        const DisplayCapabilities caps = displayCapabilities();
        if (!b.holdKey.served() && caps.hasXInput22) b.holdKey.backend = xwaylandOnly;
        if (!b.paste.served() && caps.hasXTest) b.paste.backend = xwaylandOnly;
        return b;
    }
    std::unique_ptr<FrontApplicationTracker> frontApplicationTracker() override {
        return std::make_unique<x11::X11FrontApplicationTracker>();
    }

private:
    static constexpr const char* xwaylandOnly = "X11 programs only (XWayland)";
    static bool wayland() {
        static const bool session = isWaylandSession(std::getenv("XDG_SESSION_TYPE"), std::getenv("WAYLAND_DISPLAY"));
        return session;
    }
    // Made on first use, on the main thread.
    PortalEvdevBackends& portalEvdev() {
        if (!portalEvdev_)
            portalEvdev_ = std::make_unique<PortalEvdevBackends>(QDBusConnection::sessionBus(), "/dev/input",
                                                                 remoteDesktopTokenFile());
        return *portalEvdev_;
    }

    std::unique_ptr<PortalEvdevBackends> portalEvdev_;
    std::mutex mutex_;
    std::shared_ptr<SecretStore> secrets_;
};

} // namespace

std::unique_ptr<Platform> makeLinuxPlatform() { return std::make_unique<LinuxPlatform>(); }

} // namespace talvora
