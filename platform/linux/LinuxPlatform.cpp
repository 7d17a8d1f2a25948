// The Linux set of desktop facilities.

#include "platform/Platform.h"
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
    std::unique_ptr<KeyEventSource> keyEventSource() override { return std::make_unique<x11::X11KeyEventSource>(); }
    std::unique_ptr<ClipboardStore> clipboardStore(ClipboardSelection selection) override {
        return std::make_unique<x11::QtClipboardStore>(selection);
    }
    std::unique_ptr<ClipboardOwner> clipboardOwner(ClipboardSelection selection) override {
        return std::make_unique<x11::X11ClipboardOwner>(selection);
    }
    std::unique_ptr<PasteKeystroke> pasteKeystroke() override { return std::make_unique<x11::X11PasteKeystroke>(); }
    std::unique_ptr<FrontApplicationTracker> frontApplicationTracker() override {
        return std::make_unique<x11::X11FrontApplicationTracker>();
    }

private:
    std::mutex mutex_;
    std::shared_ptr<SecretStore> secrets_;
};

} // namespace

std::unique_ptr<Platform> makeLinuxPlatform() { return std::make_unique<LinuxPlatform>(); }

} // namespace talvora
