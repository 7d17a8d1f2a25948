#include "app/CaptureControl.h"

#include "base/MainThread.h"
#include "base/SerialExecutor.h"
#include "core/AppLogger.h"
#include "platform/AudioInputBackend.h"
#include "speech/AudioCaptureManager.h"

#include <chrono>
#include <future>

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

std::string shownDevice(const std::string& uid) { return uid.empty() ? std::string("default") : uid; }

struct StartResult {
    AudioDeviceList devices;
    std::string error;     // empty on success
    bool gaveUp = false;   // the device asked for was given up for the default
};

} // namespace

CaptureControl::CaptureControl(AudioCaptureManager& capture, AudioInputBackend* backend, std::function<Needs()> needs,
                               Events events)
    : capture_(capture), backend_(backend), needs_(std::move(needs)), events_(std::move(events)),
      worker_(std::make_unique<SerialExecutor>("talvora.audio-start")) {
    // The one queue of the device: the capture manager's own restarts wait their turn behind the
    // starts and stops queued here.
    capture_.setDeviceQueue(worker_.get());
    auto gaveUp = lifetime_.guard([this](const std::string& error) { captureGaveUp(error); });
    capture_.setOnCaptureFailed([gaveUp](const std::string& error) { postToMain([gaveUp, error] { gaveUp(error); }); });
}

CaptureControl::~CaptureControl() {
    lifetime_.end();
    capture_.setDeviceQueue(nullptr);
    capture_.setOnCaptureFailed(nullptr);
    worker_.reset(); // what is queued runs to its end; nothing reports back
    if (listenerToken_ && backend_) backend_->removeDeviceListListener(listenerToken_);
}

bool CaptureControl::runsOrStarts() const {
    if (queued_ > 0) return lastQueuedStarts_;
    return capture_.isCapturing();
}

bool CaptureControl::runsSettled() const { return queued_ == 0 && capture_.isCapturing(); }

bool CaptureControl::listed(const std::string& uid) const {
    for (const auto& d : devices_)
        if (d.uid == uid) return true;
    return false;
}

std::string CaptureControl::deviceToUse(const Needs& needs) const {
    return needs.deviceUid == failedUid_ ? std::string() : needs.deviceUid;
}

void CaptureControl::update() {
    const Needs n = needs_();
    if (n.paused || !(n.listening || n.hold)) {
        switchPending_ = false; // the next start takes the chosen device anyway
        if (!stopped_) stop(/*clearCallbacks=*/true);
        return;
    }
    if (!n.microphoneGranted) {
        logInfo("startAudioCaptureIfReady: mic not granted, deferring audio");
        return;
    }
    if (starting_) {
        logDebug("startAudioCaptureIfReady: start already in flight, skipping");
        return;
    }
    if (!runsOrStarts()) {
        switchPending_ = false;
        start(n, /*stopFirst=*/false);
        return;
    }
    if (n.hold) return; // capture stays on its device while a hold records from it
    if (switchPending_) {
        switchPending_ = false;
        logInfo("Hold ended: restarting audio for device " + shownDevice(n.deviceUid));
        restart(n);
        return;
    }
    moveToChosenDevice(n);
}

void CaptureControl::deviceChosen(const std::string& uid) {
    // A fresh choice: a device that gave up earlier is tried again.
    failedUid_.clear();
    const Needs n = needs_();
    if (n.hold) {
        // The hold goes on recording from its device; the new one is taken when it ends.
        logInfo("setAudioDevice: restarting audio for device " + shownDevice(uid) + " when the hold ends");
        switchPending_ = true;
        return;
    }
    if (runsOrStarts() || starting_) {
        logInfo("setAudioDevice: restarting audio for device " + shownDevice(uid));
        restart(n);
    }
}

void CaptureControl::devicesKnown(const AudioDeviceList& devices) {
    devices_ = devices;
    if (!failedUid_.empty() && !listed(failedUid_)) {
        logInfo("CaptureControl: device " + failedUid_ + " is gone; it is tried again when it is back");
        failedUid_.clear();
    }
    const Needs n = needs_();
    if (n.paused || !(n.listening || n.hold)) return;
    if (n.hold) {
        const std::string want = deviceToUse(n);
        if (!want.empty() && listed(want) && runningUid_ != want && !switchPending_) {
            logInfo("refreshAudioDevices: chosen device " + want + " is back, restarting audio when the hold ends");
        }
        return; // update() at the hold's end moves capture
    }
    moveToChosenDevice(n);
}

void CaptureControl::moveToChosenDevice(const Needs& n) {
    // Only towards the chosen device: moving away from one that went is the capture manager's.
    const std::string want = deviceToUse(n);
    if (want.empty() || !listed(want) || runningUid_ == want) return;
    // A start or stop still queued settles the device itself.
    if (queued_ > 0 || !capture_.isCapturing()) return;
    logInfo("refreshAudioDevices: chosen device " + want + " is back, restarting audio");
    restart(n);
}

void CaptureControl::refreshDevices() {
    AudioInputBackend* backend = backend_;
    if (!backend) return;
    auto onListed = lifetime_.guard([this](const AudioDeviceList& devices) {
        if (events_.devicesListed) events_.devicesListed(devices);
        devicesKnown(devices);
    });
    worker_->post([backend, onListed] {
        AudioDeviceList devices = devicesFrom(backend->listSources());
        postToMain([onListed, devices] { onListed(devices); });
    });
}

void CaptureControl::installListeners() {
    // The capture manager's word that the device capture was started on gave up. It comes from
    // the device queue, so the device it is about is the one the queue's latest start asked for.
    auto fallback =
        lifetime_.guard([this](const std::string& message, const std::string& uid) { fallbackReported(message, uid); });
    std::shared_ptr<QueueDevice> asked = queueDevice_;
    capture_.setOnDeviceFallback([fallback, asked](const std::string& message) {
        const std::string uid = asked->take(); // capture goes on from the default
        postToMain([fallback, message, uid] { fallback(message, uid); });
    });
    // Device-list changes while a device is chosen: it may have come back, or a given-up one gone.
    if (!listenerToken_ && backend_) {
        auto changed = lifetime_.guard([this] {
            if (!needs_().deviceUid.empty()) refreshDevices();
        });
        listenerToken_ = backend_->addDeviceListListener([changed] { postToMain(changed); });
    }
}

void CaptureControl::fallbackReported(const std::string& message, const std::string& gaveUp) {
    // The choice stays stored, for when the device comes back; the device that gave up is not
    // tried again until it has left the list, or is chosen again.
    logWarn("Device fallback: " + message);
    if (!gaveUp.empty() && gaveUp != failedUid_) {
        logInfo("CaptureControl: device " + gaveUp + " gave up; using the default until it is plugged in again");
        failedUid_ = gaveUp;
    }
    runningUid_.clear();
    refreshDevices();
}

void CaptureControl::captureGaveUp(const std::string& error) {
    // The capture manager stopped capture after its restarts failed: nothing records now, and the
    // next update starts capture afresh if it is still needed.
    runningUid_.clear();
    if (events_.gaveUp) events_.gaveUp(error);
}

void CaptureControl::commandQueued() {
    ++queued_;
}

void CaptureControl::commandDone() {
    --queued_;
    if (queued_ > 0 || settledWaiters_.empty()) return;
    auto waiters = std::move(settledWaiters_);
    settledWaiters_.clear();
    for (auto& fn : waiters) fn(lastStartError_);
}

void CaptureControl::whenSettled(std::function<void(const std::string&)> fn) {
    if (queued_ == 0) {
        fn(lastStartError_);
        return;
    }
    settledWaiters_.push_back(std::move(fn));
}

void CaptureControl::start(const Needs& n, bool stopFirst) {
    const std::string uid = deviceToUse(n);
    // A hold's own cold start says so itself.
    if (n.listening || stopFirst)
        logInfo("startAudioCaptureIfReady: dispatching audio start to background (device=" + shownDevice(uid) + ")");
    installListeners();
    starting_ = true;
    stopped_ = false;
    lastQueuedStarts_ = true;
    commandQueued();
    const unsigned long long generation = ++startGeneration_;
    auto done = lifetime_.guard([this, generation, uid](const StartResult& r) {
        if (generation == startGeneration_) starting_ = false; // a later start or stop decides now
        devices_ = r.devices;
        if (events_.devicesListed) events_.devicesListed(r.devices);
        if (r.error.empty()) {
            lastStartError_.clear();
            if (generation == startGeneration_) runningUid_ = r.gaveUp || !listed(uid) ? std::string() : uid;
            logInfo("startAudioCaptureIfReady: audio capture started");
            if (events_.started) events_.started();
        } else {
            lastStartError_ = r.error;
            logError("startAudioCaptureIfReady: failed: " + r.error);
            if (events_.startFailed) events_.startFailed(r.error);
        }
        commandDone();
    });
    AudioCaptureManager* capture = &capture_;
    AudioInputBackend* backend = backend_;
    std::shared_ptr<QueueDevice> asked = queueDevice_;
    worker_->post([capture, backend, asked, uid, stopFirst, done] {
        if (stopFirst) capture->stop(false);
        StartResult r;
        // The device list is read beside the start, so the chosen device is found by its name as
        // the server has it now (a restarted server hands its indexes out anew), and a missing one
        // falls back to the default at once.
        r.devices = backend ? devicesFrom(backend->listSources()) : AudioDeviceList{};
        std::optional<std::uint32_t> id;
        for (const auto& d : r.devices) {
            if (!uid.empty() && d.uid == uid) {
                id = d.deviceID;
                break;
            }
        }
        capture->setInputDevice(id);
        asked->set(id ? uid : std::string());
        try {
            capture->start();
            r.gaveUp = id && capture->inputDevice() != id;
        } catch (const std::exception& e) {
            r.error = std::string(e.what()).empty() ? std::string("unknown error") : e.what();
        }
        postToMain([done, r] { done(r); });
    });
}

void CaptureControl::stop(bool clearCallbacks) {
    // The callbacks go now, so that one installed after this call survives the stop.
    if (clearCallbacks) {
        capture_.setOnBackgroundAudio(nullptr);
        capture_.setOnDeviceFallback(nullptr);
    }
    // A start still in flight no longer decides: this stop comes after it.
    starting_ = false;
    ++startGeneration_;
    stopped_ = true;
    lastQueuedStarts_ = false;
    runningUid_.clear();
    commandQueued();
    auto done = lifetime_.guard([this] { commandDone(); });
    AudioCaptureManager* capture = &capture_;
    std::shared_ptr<QueueDevice> asked = queueDevice_;
    worker_->post([capture, asked, done] {
        capture->stop(false);
        asked->set(std::string());
        postToMain(done);
    });
}

void CaptureControl::restart(const Needs& n) {
    // A start still in flight no longer counts: its late completion must not clear this one's flag.
    starting_ = false;
    if (!n.microphoneGranted) {
        logInfo("startAudioCaptureIfReady: mic not granted, deferring audio");
        stop(/*clearCallbacks=*/false);
        return;
    }
    start(n, /*stopFirst=*/true);
}

bool CaptureControl::waitIdle(double seconds) {
    auto idle = worker_->submit([] {});
    return idle.wait_for(std::chrono::duration<double>(seconds)) == std::future_status::ready;
}

} // namespace talvora
