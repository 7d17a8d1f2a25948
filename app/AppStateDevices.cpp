// The list of input devices, the chosen device, and the capture start for background listening.
// Talking to the sound server happens on the audio worker; only the results hop back here. Every
// capture start and stop is queued there in the order the main thread asks for them, so the
// latest request wins; a device change that comes during a hold waits for the hold's end.

#include "app/AppState.h"
#include "app/AppStateImpl.h"

#include "base/FutureContinuation.h"
#include "base/SerialExecutor.h"
#include "core/AppLogger.h"
#include "core/PermissionManager.h"
#include "core/PreferenceKeys.h"
#include "core/PreferencesManager.h"
#include "platform/AudioInputBackend.h"
#include "speech/AudioCaptureManager.h"

namespace talvora {

namespace {

AudioDeviceList devicesFrom(const std::optional<std::vector<AudioSourceInfo>>& sources) {
    AudioDeviceList list;
    if (!sources) return list;
    for (const auto& s : *sources) {
        if (s.isMonitor || s.channels < 1 || s.name.empty()) continue;
        AudioDevice d;
        d.deviceID = s.index;
        d.uid = s.name;
        d.name = s.description.empty() ? s.name : s.description;
        d.isDefault = s.isDefault;
        list.push_back(std::move(d));
    }
    return list;
}

} // namespace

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
    publish(availableAudioDevices_, devices, &AppState::availableAudioDevicesChanged);
    publish(currentAudioDevice_, currentDeviceNameFor(availableAudioDevices_), &AppState::currentAudioDeviceChanged);
}

void AppState::refreshAudioDevices() {
    if (shutDown_) return;
    AudioInputBackend* backend = services_.audioBackend;
    auto listed = audioWorker_->submit([backend] { return devicesFrom(backend->listSources()); });
    continueOnMain(std::move(listed), life(), [this](std::future<AudioDeviceList>& f) {
        publishDevices(f.get());
        // The chosen device is back while capture runs elsewhere: move capture to it, but not in
        // the middle of a hold, whose recording a restart would cut.
        auto chosen = resolveDeviceID(selectedAudioDeviceUID_);
        if (!chosen || audioCaptureManager_->inputDevice() == chosen) return;
        if (hold_ || isHolding_) {
            logInfo("refreshAudioDevices: chosen device " + selectedAudioDeviceUID_ +
                    " is back, restarting audio when the hold ends");
            captureRestartAfterHold_ = true;
            return;
        }
        // A start or stop still queued settles the device itself.
        if (audioStartsInFlight_ == 0 && audioCaptureManager_->isCapturing()) {
            logInfo("refreshAudioDevices: chosen device " + selectedAudioDeviceUID_ + " is back, restarting audio");
            restartCapture();
        }
    });
}

std::optional<std::uint32_t> AppState::resolveDeviceID(const std::string& uid) const {
    if (uid.empty()) return std::nullopt;
    for (const auto& d : availableAudioDevices_) {
        if (d.uid == uid) return d.deviceID;
    }
    return std::nullopt;
}

void AppState::setAudioDevice(const std::string& uid) {
    if (uid == selectedAudioDeviceUID_) return;
    logInfo("setAudioDevice: uid=" + (uid.empty() ? std::string("(default)") : uid));
    publish(selectedAudioDeviceUID_, uid, &AppState::selectedAudioDeviceUIDChanged);
    prefs_->save(prefName(PrefKey::audioDeviceUID), uid);
    publish(currentAudioDevice_, currentDeviceNameFor(availableAudioDevices_), &AppState::currentAudioDeviceChanged);
    lifetime_.postToMain([this, uid] {
        if (shutDown_) return;
        const std::string shown = uid.empty() ? std::string("default") : uid;
        if (hold_ || isHolding_) {
            // The hold goes on recording from its device; the new one is taken when it ends.
            logInfo("setAudioDevice: restarting audio for device " + shown + " when the hold ends");
            captureRestartAfterHold_ = true;
            return;
        }
        audioCaptureManager_->setInputDevice(resolveDeviceID(uid));
        if (captureRunsOrStarts()) {
            logInfo("setAudioDevice: restarting audio for device " + shown);
            restartCapture();
        }
    });
}

void AppState::setupCaptureEvents() {
    auto failed = lifetime_.guard([this](const std::string& error) {
        if (shutDown_) return;
        logError("Audio capture stopped: " + error);
        publishCaptureFailure(error);
    });
    audioCaptureManager_->setOnCaptureFailed(
        [failed](const std::string& error) { postToMain([failed, error] { failed(error); }); });
    // Every way a hold ends passes through one of these (a start cut short ends with the key).
    auto holdMayHaveEnded = [this] {
        if (!isHolding_ && !isKeyDown_) lifetime_.postToMain([this] { applyDeferredCaptureRestart(); });
    };
    impl_->connections.push_back(connect(this, &AppState::isHoldingChanged, this, holdMayHaveEnded));
    impl_->connections.push_back(connect(this, &AppState::isKeyDownChanged, this, holdMayHaveEnded));
}

void AppState::applyDeferredCaptureRestart() {
    if (!captureRestartAfterHold_ || shutDown_ || hold_ || isHolding_) return;
    captureRestartAfterHold_ = false;
    // Capture that stops after this hold takes the chosen device at its next start anyway.
    if (!enabled_ || backgroundSuspended_ || !captureRunsOrStarts()) return;
    logInfo("Hold ended: restarting audio for device " +
            (selectedAudioDeviceUID_.empty() ? std::string("default") : selectedAudioDeviceUID_));
    restartCapture();
}

void AppState::installDeviceFallback() {
    auto fallback = lifetime_.guard([this](const std::string& message) {
        // The chosen device stays stored: it is used again when it comes back.
        logWarn("Device fallback: " + message);
        refreshAudioDevices();
    });
    audioCaptureManager_->setOnDeviceFallback(
        [fallback](const std::string& message) { postToMain([fallback, message] { fallback(message); }); });
    if (!impl_->deviceListenerToken && services_.audioBackend) {
        auto changed = lifetime_.guard([this] { deviceListChanged(); });
        impl_->deviceListenerToken = services_.audioBackend->addDeviceListListener([changed] { postToMain(changed); });
    }
}

void AppState::deviceListChanged() {
    if (!shutDown_ && !selectedAudioDeviceUID_.empty()) refreshAudioDevices();
}

void AppState::startAudioCaptureIfReady() {
    if (shutDown_) return;
    if (permissions_.microphoneStatus() != PermissionStatus::granted) {
        logInfo("startAudioCaptureIfReady: mic not granted, deferring audio");
        return;
    }
    if (isStartingAudioCapture_) {
        logDebug("startAudioCaptureIfReady: start already in flight, skipping");
        return;
    }
    if (captureRunsOrStarts()) return;
    installDeviceFallback();
    dispatchAudioStart();
}

bool AppState::captureRunsOrStarts() const {
    if (audioStartsInFlight_ > 0) return lastCaptureCommandStarts_;
    return audioCaptureManager_->isCapturing();
}

void AppState::restartCapture() {
    // A start still in flight no longer counts: its late completion must not clear this one's flag.
    isStartingAudioCapture_ = false;
    if (permissions_.microphoneStatus() != PermissionStatus::granted) {
        logInfo("startAudioCaptureIfReady: mic not granted, deferring audio");
        stopCapture(false);
        return;
    }
    installDeviceFallback();
    dispatchAudioStart(/*stopFirst=*/true);
}

void AppState::stopCapture(bool clearCallbacks) {
    if (clearCallbacks) {
        audioCaptureManager_->setOnBackgroundAudio(nullptr);
        audioCaptureManager_->setOnDeviceFallback(nullptr);
    }
    // A start still in flight no longer decides: this stop comes after it.
    isStartingAudioCapture_ = false;
    ++audioStartGeneration_;
    lastCaptureCommandStarts_ = false;
    AudioCaptureManager* capture = audioCaptureManager_.get();
    ++audioStartsInFlight_;
    continueOnMain(audioWorker_->submit([capture] { capture->stop(false); }), life(),
                   [this](std::future<void>&) { --audioStartsInFlight_; });
}

void AppState::dispatchAudioStart(bool stopFirst) {
    const std::string uid = selectedAudioDeviceUID_;
    logInfo("startAudioCaptureIfReady: dispatching audio start to background (device=" +
            (uid.empty() ? std::string("default") : uid) + ")");
    const unsigned long long generation = captureStartQueued();
    AudioCaptureManager* capture = audioCaptureManager_.get();
    AudioInputBackend* backend = services_.audioBackend;
    // The device list is read beside the start, so a missing chosen device falls back at once.
    auto started =
        audioWorker_->submit([capture, backend, uid, stopFirst]() -> std::pair<AudioDeviceList, std::string> {
            if (stopFirst) capture->stop(false);
            AudioDeviceList devices = devicesFrom(backend->listSources());
            std::optional<std::uint32_t> id;
            for (const auto& d : devices) {
                if (!uid.empty() && d.uid == uid) {
                    id = d.deviceID;
                    break;
                }
            }
            capture->setInputDevice(id);
            try {
                capture->start();
                return {devices, {}};
            } catch (const std::exception& e) {
                return {devices, std::string(e.what()).empty() ? std::string("unknown error") : e.what()};
            }
        });
    continueOnMain(std::move(started), life(),
                   [this, generation](std::future<std::pair<AudioDeviceList, std::string>>& f) {
                       captureStartDone(generation);
                       auto [devices, error] = f.get();
                       publishDevices(std::move(devices));
                       if (error.empty()) {
                           logInfo("startAudioCaptureIfReady: audio capture started");
                           publish(audioCaptureError_, OptionalText(), &AppState::audioCaptureErrorChanged);
                       } else {
                           logError("startAudioCaptureIfReady: failed: " + error);
                           publishCaptureFailure(error);
                       }
                   });
}

unsigned long long AppState::captureStartQueued() {
    isStartingAudioCapture_ = true;
    lastCaptureCommandStarts_ = true;
    ++audioStartsInFlight_;
    return ++audioStartGeneration_;
}

void AppState::captureStartDone(unsigned long long generation) {
    --audioStartsInFlight_;
    // Only the latest start clears the flag: a late completion of an earlier one does not.
    if (generation == audioStartGeneration_) isStartingAudioCapture_ = false;
}

void AppState::publishCaptureFailure(const std::string& error) {
    if (audioCaptureError_ != error) showNotification("Microphone Unavailable", error, true);
    publish(audioCaptureError_, OptionalText(error), &AppState::audioCaptureErrorChanged);
}

} // namespace talvora
