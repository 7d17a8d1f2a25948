// The list of input devices, the chosen device, and the capture start for background listening.
// Talking to the sound server happens on the audio worker; only the results hop back here.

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
        // The chosen device is back while capture runs elsewhere: move capture to it.
        auto chosen = resolveDeviceID(selectedAudioDeviceUID_);
        if (chosen && audioCaptureManager_->isCapturing() && !isStartingAudioCapture_ &&
            audioCaptureManager_->inputDevice() != chosen) {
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
        audioCaptureManager_->setInputDevice(resolveDeviceID(uid));
        if (audioCaptureManager_->isCapturing() || isStartingAudioCapture_) {
            logInfo("setAudioDevice: restarting audio for device " + (uid.empty() ? std::string("default") : uid));
            restartCapture();
        }
    });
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
    if (audioCaptureManager_->isCapturing()) return;
    installDeviceFallback();
    dispatchAudioStart();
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
    if (audioStartsInFlight_ == 0) {
        audioCaptureManager_->stop(clearCallbacks);
        return;
    }
    AudioCaptureManager* capture = audioCaptureManager_.get();
    ++audioStartsInFlight_;
    continueOnMain(audioWorker_->submit([capture, clearCallbacks] { capture->stop(clearCallbacks); }), life(),
                   [this](std::future<void>&) { --audioStartsInFlight_; });
}

void AppState::dispatchAudioStart(bool stopFirst) {
    const std::string uid = selectedAudioDeviceUID_;
    logInfo("startAudioCaptureIfReady: dispatching audio start to background (device=" +
            (uid.empty() ? std::string("default") : uid) + ")");
    isStartingAudioCapture_ = true;
    const unsigned long long generation = ++audioStartGeneration_;
    AudioCaptureManager* capture = audioCaptureManager_.get();
    AudioInputBackend* backend = services_.audioBackend;
    // The device list is read beside the start, so a missing chosen device falls back at once.
    ++audioStartsInFlight_;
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
                       --audioStartsInFlight_;
                       auto [devices, error] = f.get();
                       publishDevices(std::move(devices));
                       if (error.empty()) {
                           logInfo("startAudioCaptureIfReady: audio capture started");
                           publish(audioCaptureError_, OptionalText(), &AppState::audioCaptureErrorChanged);
                       } else {
                           logError("startAudioCaptureIfReady: failed: " + error);
                           if (audioCaptureError_ != error) showNotification("Microphone Unavailable", error, true);
                           publish(audioCaptureError_, OptionalText(error), &AppState::audioCaptureErrorChanged);
                       }
                       // Only the latest start clears the flag: a late completion of an earlier one does not.
                       if (generation == audioStartGeneration_) isStartingAudioCapture_ = false;
                   });
}

} // namespace talvora
