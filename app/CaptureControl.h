#pragma once
// Whether the microphone is captured, and from which source: the one owner of capture's starts and
// stops. The controller tells it what needs capture (background listening, a hold, a pause while
// the engine reloads), which device is chosen and whether the microphone may be used; update()
// works out whether capture must run, and on which device, and makes it so. Every start, stop and
// device list is queued on one worker in the order asked, so the latest request wins and the main
// thread never waits for the sound server. That worker is the device's one queue: the capture
// manager queues its own restarts (a lost device or stream, a sound server that restarted) there
// too, so they run in order with the starts and stops asked for here.
//
// A device that gave up (could not be opened, gave silence) is not tried again until it has left
// the device list and come back, or is chosen again; meanwhile capture stays on the default.

#include "base/Lifetime.h"
#include "core/ValueTypes.h"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace talvora {

class AudioCaptureManager;
class AudioInputBackend;
class SerialExecutor;

using AudioDeviceList = std::vector<AudioDevice>;

class CaptureControl {
public:
    // What needs capture now, read on the main thread at every update.
    struct Needs {
        bool listening = false; // background listening is on and not suspended
        bool hold = false;      // a hold is starting or recording
        bool paused = false;    // nothing may run: the engine reloads, or the controller shuts down
        bool microphoneGranted = true;
        std::string deviceUid; // the chosen device; empty for the server's default source
    };
    struct Events {
        std::function<void(AudioDeviceList)> devicesListed; // a fresh list, read on the worker
        std::function<void()> started;                       // a start succeeded
        std::function<void(const std::string&)> startFailed; // a start failed with this error
        std::function<void(const std::string&)> gaveUp;      // capture stopped, its restarts failed
    };

    CaptureControl(AudioCaptureManager& capture, AudioInputBackend* backend, std::function<Needs()> needs,
                   Events events);
    // Waits for what is queued (the sound server may take its time).
    ~CaptureControl();
    CaptureControl(const CaptureControl&) = delete;
    CaptureControl& operator=(const CaptureControl&) = delete;

    // Starts or stops capture, or moves it to the chosen device, as the needs say.
    void update();
    // The user chose a device (possibly the one already chosen): capture that runs moves to it,
    // once no hold records. A device that gave up counts as fresh again.
    void deviceChosen(const std::string& uid);
    // Reads the device list on the worker; the list reaches devicesListed, and capture moves back
    // to the chosen device when it has come back.
    void refreshDevices();
    // The device list read by someone else.
    void devicesKnown(const AudioDeviceList& devices);

    // Runs fn on the main thread once every start and stop queued so far has been reported back,
    // with the error of the latest start (empty when it succeeded or none ran).
    void whenSettled(std::function<void(const std::string& startError)> fn);

    // Capture runs once the queued work is done, as far as it was asked for.
    bool runsOrStarts() const;
    // Capture runs and nothing is queued that could change that.
    bool runsSettled() const;
    // A start was queued and its end has not been seen yet (a later stop or restart ends this too).
    bool isStarting() const { return starting_; }
    // The device that gave up and is not tried again for now (empty: none).
    const std::string& failedDeviceUid() const { return failedUid_; }

    // Blocks up to the given seconds until the queued work is done; false when it is not.
    bool waitIdle(double seconds);

private:
    void start(const Needs& needs, bool stopFirst);
    void stop(bool clearCallbacks);
    void restart(const Needs& needs);
    // The capture manager's fallback report and the device-list listener, before every start.
    void installListeners();
    void fallbackReported(const std::string& message, const std::string& gaveUpUid);
    void captureGaveUp(const std::string& error);
    void moveToChosenDevice(const Needs& needs);
    // The device a start should ask for: the chosen one unless it gave up.
    std::string deviceToUse(const Needs& needs) const;
    bool listed(const std::string& uid) const;
    void commandQueued();
    void commandDone();

    AudioCaptureManager& capture_;
    AudioInputBackend* backend_;
    std::function<Needs()> needs_;
    Events events_;
    std::unique_ptr<SerialExecutor> worker_;

    int queued_ = 0;                // starts and stops on the worker, not yet reported back
    bool lastQueuedStarts_ = false; // the latest of them is a start (else a stop)
    bool stopped_ = true;           // the latest command was a stop, or none was given yet
    int listenerToken_ = 0;
    bool starting_ = false;
    unsigned long long startGeneration_ = 0;
    std::string lastStartError_;
    std::string runningUid_; // the device capture records from, as far as known ("" the default)
    std::string failedUid_;
    bool switchPending_ = false; // a device choice waits for the hold to end
    AudioDeviceList devices_;    // the latest list seen
    std::vector<std::function<void(const std::string&)>> settledWaiters_;
    // The device the queue's latest start asked the capture manager for ("" the default, also
    // after a stop or once the manager gave it up), as the queue has it; read where the manager
    // reports a fallback.
    struct QueueDevice {
        std::mutex mutex;
        std::string uid;
        void set(std::string u) {
            std::lock_guard<std::mutex> lock(mutex);
            uid = std::move(u);
        }
        std::string take() {
            std::lock_guard<std::mutex> lock(mutex);
            return std::exchange(uid, std::string());
        }
    };
    std::shared_ptr<QueueDevice> queueDevice_ = std::make_shared<QueueDevice>();
    Lifetime lifetime_;
};

} // namespace talvora
