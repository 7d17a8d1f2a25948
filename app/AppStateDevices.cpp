// The list of input devices, the chosen device, and the controller's side of capture: what needs
// it, handed to the capture control, which alone starts and stops it (app/CaptureControl.h).

#include "app/AppState.h"
#include "app/AppStateImpl.h"
#include "app/CaptureControl.h"

#include "base/MainThread.h"
#include "core/AppLogger.h"
#include "core/PermissionManager.h"
#include "core/PreferenceKeys.h"
#include "core/PreferencesManager.h"
#include "speech/AudioCaptureManager.h"

namespace talvora {

// Prefers the chosen device while it is in the given list; a chosen uid that is no longer listed
// (an unplugged device) falls through to the device marked default, and then to the fixed label.
std::string AppState::currentDeviceNameFor(const AudioDeviceList& devices) const {
    if (!selectedAudioDeviceUID_.empty()) {
        for (const auto& d : devices) {
            if (d.uid == selectedAudioDeviceUID_) return d.name;
        }
    }
    for (const auto& d : devices) {
        if (d.isDefault) return d.name;
    }
    return "System Default";
}

void AppState::publishDevices(AudioDeviceList devices) {
    // The name is computed from the member just published, not from the argument, so it matches
    // the list the windows now see.
    publish(availableAudioDevices_, devices, &AppState::availableAudioDevicesChanged);
    publish(currentAudioDevice_, currentDeviceNameFor(availableAudioDevices_), &AppState::currentAudioDeviceChanged);
}

void AppState::refreshAudioDevices() {
    if (shutDown_) return;
    captureControl_->refreshDevices();
}

// An empty uid means the system default, so it has no id; a uid missing from the last published
// list gives nullopt too, and callers cannot tell the two apart.
std::optional<std::uint32_t> AppState::resolveDeviceID(const std::string& uid) const {
    if (uid.empty()) return std::nullopt;
    for (const auto& d : availableAudioDevices_) {
        if (d.uid == uid) return d.deviceID;
    }
    return std::nullopt;
}

void AppState::setAudioDevice(const std::string& uid) {
    // Choosing the same uid is a no-op unless the capture control has given up on exactly that
    // device, in which case only the retry below runs and nothing is published or saved.
    if (uid == selectedAudioDeviceUID_) {
        // Picked again after it gave up: tried once more. Otherwise nothing changes.
        if (uid.empty() || captureControl_->failedDeviceUid() != uid) return;
        logInfo("setAudioDevice: uid=" + uid + " chosen again");
    } else {
        logInfo("setAudioDevice: uid=" + (uid.empty() ? std::string("(default)") : uid));
        publish(selectedAudioDeviceUID_, uid, &AppState::selectedAudioDeviceUIDChanged);
        prefs_->save(prefName(PrefKey::audioDeviceUID), uid);
        publish(currentAudioDevice_, currentDeviceNameFor(availableAudioDevices_),
                &AppState::currentAudioDeviceChanged);
    }
    // Posted rather than called, so the capture control sees the new choice from the main loop
    // after this call returns; by then the app may be quitting, hence the check.
    lifetime_.postToMain([this, uid] {
        if (!shutDown_) captureControl_->deviceChosen(uid);
    });
}

void AppState::setupCaptureControl() {
    // Read through a lambda, so the capture control always gets the controller's state at the
    // moment it asks. Example: with enabled_ on but the power policy suspending background work,
    // listening is false, and a reload of the engine pauses capture however the rest is set.
    auto needs = [this] {
        CaptureControl::Needs n;
        n.listening = enabled_ && !backgroundSuspended_;
        n.hold = holdRoad_ && holdRoad_->needsCapture();
        n.paused = shutDown_ || engineLoading_->reloading();
        n.microphoneGranted = permissions_.microphoneStatus() == PermissionStatus::granted;
        n.deviceUid = selectedAudioDeviceUID_;
        return n;
    };
    CaptureControl::Events events;
    events.devicesListed = [this](AudioDeviceList devices) { publishDevices(std::move(devices)); };
    // A successful start clears any error left by an earlier failure.
    events.started = [this] { publish(audioCaptureError_, OptionalText(), &AppState::audioCaptureErrorChanged); };
    events.startFailed = [this](const std::string& error) { publishCaptureFailure(error); };
    events.gaveUp = [this](const std::string& error) {
        // Giving up while quitting is expected and is neither logged nor shown.
        if (shutDown_) return;
        logError("Audio capture stopped: " + error);
        publishCaptureFailure(error);
    };
    captureControl_ =
        std::make_unique<CaptureControl>(*audioCaptureManager_, services_.audioBackend, needs, std::move(events));
}

void AppState::updateCapture() { captureControl_->update(); }

// Same as updateCapture, except that nothing is asked of the capture control once the app is
// quitting.
void AppState::startAudioCaptureIfReady() {
    if (shutDown_) return;
    captureControl_->update();
}

bool AppState::isStartingAudioCapture() const { return captureControl_->isStarting(); }

void AppState::publishCaptureFailure(const std::string& error) {
    // The notification fires only when the text differs from the error already published, so the
    // same failure repeated does not notify again; the error is still published each time.
    if (audioCaptureError_ != error) showNotification("Microphone Unavailable", error, true);
    publish(audioCaptureError_, OptionalText(error), &AppState::audioCaptureErrorChanged);
}

} // namespace talvora
