// The Linux set of desktop facilities.

#include "platform/Platform.h"
#include "platform/linux/FocusOnlyFrontTracker.h"
#include "platform/linux/HoldCommandBesideKeySource.h"
#include "platform/linux/KWinActiveWindowTracker.h"
#include "platform/linux/PortalEvdevBackends.h"
#include "platform/linux/SwitchableKeyEventSource.h"
#include "platform/power/PowerSourceReaders.h"
#include "platform/process/ProcessShellRunner.h"
#include "platform/pulse/PulseAudioBackend.h"
#include "platform/secret/LibsecretStore.h"
#include "platform/wayland/CompositorBindingKeySource.h"
#include "platform/wayland/DataControlClipboard.h"
#include "platform/wayland/DataControlDevice.h"
#include "platform/wayland/ForeignToplevelTracker.h"
#include "platform/wayland/LayerShellOverlaySurface.h"
#include "platform/wayland/VirtualKeyboardPaste.h"
#include "platform/wayland/WaylandBackends.h"
#include "platform/wayland/WaylandClient.h"
#include "platform/x11/QtClipboardStore.h"
#include "platform/x11/X11Capabilities.h"
#include "platform/x11/X11ClipboardOwner.h"
#include "platform/x11/X11FrontApplicationTracker.h"
#include "platform/x11/X11KeyEventSource.h"
#include "platform/x11/X11PasteKeystroke.h"
#include "platform/x11/X11TrayColours.h"
#include "platform/x11/XWaylandOverlaySurface.h"

#include <QDBusConnection>

#include <cstdlib>
#include <mutex>
#include <optional>
#include <set>

namespace talvora {

namespace {

// Where no layer shell lets a picture float, no window pretends to: the bubble shows nowhere.
class NoOverlaySurface : public OverlaySurface {
public:
    bool show(const QImage&, int) override { return false; }
    void hide() override {}
    bool isShown() const override { return false; }
};

// The session as the back ends are chosen for it, worked out once: in a Wayland session the
// compositor's globals say which wlroots back end serves; an X11 session keeps the X11 ones.
struct SessionChoice {
    bool wayland = false;
    wayland::WlrOffer offer;
    std::vector<std::string> globals;
};

SessionChoice chooseSession() {
    SessionChoice c;
    c.wayland = isWaylandSession(std::getenv("XDG_SESSION_TYPE"), std::getenv("WAYLAND_DISPLAY"));
    if (!c.wayland) return c;
    if (wayland::WaylandClient* client = wayland::WaylandClient::shared()) {
        c.globals = client->globalNames();
        c.offer = wayland::wlrOfferFrom(c.globals);
    }
    return c;
}

SessionBackends x11SessionBackends() {
    SessionBackends b;
    const DisplayCapabilities caps = probeX11Capabilities();
    const std::string noDisplay = "no X display";
    auto served = [&](CapabilityBackend& c, bool ok, const char* name, const char* why) {
        if (ok)
            c.backend = name;
        else
            c.whyNone = caps.displayOpened ? why : noDisplay;
    };
    served(b.holdKey, caps.hasXInput22, "X11 XInput2", "the display has no XInput 2.2");
    served(b.paste, caps.hasXTest, "X11 XTest", "the display has no XTest");
    served(b.clipboard, caps.displayOpened, "X11 selections", "");
    served(b.overlay, caps.displayOpened, "X11 window", "");
    served(b.frontWindow, caps.displayOpened, "EWMH active window", "");
    return b;
}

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
    SessionBackends sessionBackends() override {
        const SessionChoice& c = session();
        if (!c.wayland) return x11SessionBackends();
        SessionBackends b =
            wayland::wlrSessionBackends(c.offer, c.globals, QDBusConnection::sessionBus().isConnected());
        // Without data control the clipboard goes through XWayland's selections, which the
        // compositor bridges to the Wayland programs' ones (while an X11 window has the focus).
        if (!dataControl()) b.clipboard = {"X11 selections through XWayland", ""};
        // The hold command serves in every Wayland session, beside the keyboard devices (when
        // turned on) or the desktop's shortcut; the portal's paste serves where no virtual keyboard does.
        portalEvdev().describe(b);
        if (!b.frontWindow.served()) {
            if (KWinActiveWindowTracker::offered(QDBusConnection::sessionBus()))
                b.frontWindow = {"KWin scripting (the active window)", ""};
            else
                b.frontWindow.whyNone += ": each text goes to the window that has the focus when it is ready";
        }
        if (!b.overlay.served() && xwaylandBubble()) b.overlay = {"X11 window through XWayland", ""};
        // Where nothing of the session serves, XWayland's display still does, for X11 programs alone:
        // said as such, with what the rest needs.
        const DisplayCapabilities caps = displayCapabilities();
        if (!b.holdKey.served() && caps.hasXInput22) b.holdKey.backend = xwaylandOnly;
        if (!b.paste.served() && caps.hasXTest) b.paste.backend = xwaylandOnly;
        return b;
    }
    std::unique_ptr<KeyEventSource> keyEventSource() override {
        if (session().wayland) {
            // Chosen again when the user turns the keyboard devices on or off.
            return std::make_unique<SwitchableKeyEventSource>(
                [this]() -> std::unique_ptr<KeyEventSource> {
                    auto command = std::make_unique<wayland::CompositorBindingKeySource>();
                    if (auto other = portalEvdev().keyEventSource())
                        return std::make_unique<HoldCommandBesideKeySource>(std::move(other), std::move(command));
                    return command;
                },
                liveKeySources_);
        }
        return std::make_unique<x11::X11KeyEventSource>();
    }
    std::unique_ptr<ClipboardStore> clipboardStore(ClipboardSelection selection) override {
        if (auto* device = dataControl())
            return std::make_unique<wayland::DataControlClipboardStore>(selection, device);
        return std::make_unique<x11::QtClipboardStore>(selection);
    }
    std::unique_ptr<ClipboardOwner> clipboardOwner(ClipboardSelection selection) override {
        if (auto* device = dataControl())
            return std::make_unique<wayland::DataControlClipboardOwner>(selection, device);
        return std::make_unique<x11::X11ClipboardOwner>(selection);
    }
    std::unique_ptr<PasteKeystroke> pasteKeystroke() override {
        if (session().offer.virtualKeyboard) return std::make_unique<wayland::VirtualKeyboardPaste>();
        if (session().wayland) return portalEvdev().pasteKeystroke(std::make_unique<x11::X11PasteKeystroke>());
        return std::make_unique<x11::X11PasteKeystroke>();
    }
    void setKeyboardDevicesEnabled(bool enabled) override {
        if (enabled == portalEvdev().keyboardDevicesEnabled()) return;
        portalEvdev().setKeyboardDevicesEnabled(enabled);
        SwitchableKeyEventSource::rechooseAll(*liveKeySources_);
    }
    void requestSessionAccess() override {
        if (session().wayland) portalEvdev().requestAccess();
    }
    void watchSessionBackends(std::function<void()> changed) override {
        if (session().wayland) portalEvdev().onChanged = std::move(changed);
    }
    std::unique_ptr<FrontApplicationTracker> frontApplicationTracker() override {
        const SessionChoice& c = session();
        if (!c.wayland) return std::make_unique<x11::X11FrontApplicationTracker>();
        if (c.offer.foreignToplevel) {
            auto tracker = std::make_unique<wayland::ForeignToplevelTracker>();
            if (tracker->isWatching()) return tracker;
        }
        if (KWinActiveWindowTracker::offered(QDBusConnection::sessionBus()))
            return std::make_unique<KWinActiveWindowTracker>(QDBusConnection::sessionBus());
        return std::make_unique<FocusOnlyFrontTracker>();
    }
    std::unique_ptr<OverlaySurface> overlaySurface() override {
        const SessionChoice& c = session();
        if (!c.wayland) return nullptr;
        if (c.offer.layerShell) {
            auto surface = std::make_unique<wayland::LayerShellOverlaySurface>();
            if (surface->isAvailable()) return surface;
        }
        if (xwaylandBubble()) return std::make_unique<x11::XWaylandOverlaySurface>();
        return std::make_unique<NoOverlaySurface>();
    }

private:
    // The compositor's clipboard control, where it offers it: the selections without the focus.
    wayland::DataControlDevice* dataControl() {
        return session().offer.dataControl ? wayland::DataControlDevice::shared() : nullptr;
    }
    const SessionChoice& session() {
        std::lock_guard lock(mutex_);
        if (!session_) session_ = chooseSession();
        return *session_;
    }
    // Without a layer shell the bubble floats through XWayland, where the application's windows are.
    bool xwaylandBubble() {
        const SessionChoice& c = session();
        return c.wayland && !c.offer.layerShell && !qEnvironmentVariableIsEmpty("DISPLAY") &&
               displayCapabilities().displayOpened;
    }
    static constexpr const char* xwaylandOnly = "X11 programs only (XWayland)";
    // Made on first use, on the main thread.
    PortalEvdevBackends& portalEvdev() {
        if (!portalEvdev_)
            portalEvdev_ = std::make_unique<PortalEvdevBackends>(QDBusConnection::sessionBus(), "/dev/input",
                                                                 remoteDesktopTokenFile());
        return *portalEvdev_;
    }

    std::optional<SessionChoice> session_;
    // The hold-key sources handed out in a Wayland session, each until its owner drops it.
    std::shared_ptr<std::set<SwitchableKeyEventSource*>> liveKeySources_ =
        std::make_shared<std::set<SwitchableKeyEventSource*>>();
    std::unique_ptr<PortalEvdevBackends> portalEvdev_;
    std::mutex mutex_;
    std::shared_ptr<SecretStore> secrets_;
};

} // namespace

std::unique_ptr<Platform> makeLinuxPlatform() { return std::make_unique<LinuxPlatform>(); }

} // namespace talvora
