#pragma once
// Microphone capture: records the chosen (or the default) input source, converts each block to
// 16 kHz mono float, keeps the pre-roll, collects a hold's recording, publishes the input level and
// hands every chunk either to the hold flow or to background listening. Falls back to the default
// source when the chosen one is missing, disappears or delivers nothing, follows the default source
// to its replacement when it goes away, and reconnects to a sound server that restarts. A capture
// that cannot go on is reported to the owner through onCaptureFailed.
//
// The device is served by one serial queue, the owner's (setDeviceQueue): the owner runs its
// starts and stops there, and the manager queues there what it does of its own accord (a restart
// after a lost stream, a lost or silent device, a sound server that went away), so every step on
// the device runs in the order it was asked for.

#include "base/Lifetime.h"
#include "platform/AudioInputBackend.h"
#include "speech/AudioRingBuffer.h"
#include "speech/HoldBuffer.h"

#include <QObject>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace talvora {

class Clock;
class Timer;
class SampleRateConverter;
class SerialExecutor;

// A failed start: domain "AudioCapture" for our own checks, "PulseAudio" for the sound server's.
class AudioCaptureError : public std::runtime_error {
public:
    AudioCaptureError(std::string domain, int code, const std::string& description)
        : std::runtime_error(description), domain_(std::move(domain)), code_(code) {}
    const std::string& domain() const { return domain_; }
    int code() const { return code_; }

private:
    std::string domain_;
    int code_;
};

class AudioCaptureManager : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool isCapturing READ isCapturing NOTIFY isCapturingChanged)
    Q_PROPERTY(float inputLevel READ inputLevel NOTIFY inputLevelChanged)

public:
    using BackgroundAudioCallback = std::function<void(const std::vector<float>& samples, double rms)>;
    using HoldAudioCallback = std::function<void(const std::vector<float>& samples)>;
    using DeviceFallbackCallback = std::function<void(const std::string& message)>;
    using CaptureFailedCallback = std::function<void(const std::string& error)>;

    // A hold's recording is kept whole, as its preview keeps it: whatever road its text takes
    // (the preview, or a recognition of the recording), it is the whole of what was said. The
    // bound is only a guard against a key that never comes up (four hours).
    static constexpr std::int64_t maxHoldSamples = std::int64_t(4) * 3600 * 16000;
    static constexpr std::int64_t levelUpdateInterval = 1024;
    static constexpr double bufferTimeoutSeconds = 1.5;
    // A restart after a lost stream or a device fallback is tried this many times, this far apart,
    // before the capture is given up (long enough for a sound server to come back).
    static constexpr int restartAttempts = 10;
    static constexpr double restartRetrySeconds = 0.5;

    // backend and clock default to the process's sound-server connection and the system clock.
    explicit AudioCaptureManager(double prerollSeconds, AudioInputBackend* backend = nullptr, Clock* clock = nullptr,
                                 QObject* parent = nullptr);
    ~AudioCaptureManager() override;

    // The queue the device is served on; the manager's own restarts are queued there. Set by the
    // owner before the first start and taken back (nullptr) before the queue goes; without one a
    // lost stream is not restarted.
    void setDeviceQueue(SerialExecutor* queue);

    // Throws AudioCaptureError. Does nothing while capturing; a start or stop on another thread
    // finishes first. The owner calls start and stop on the device queue.
    void start();
    // Empties the pre-roll; a hold that is collecting keeps its recording (only endHold ends it).
    // Also ends a restart that is still waiting for the server.
    void stop(bool clearCallbacks);
    // Takes effect at the next start; nullopt is the server's default source.
    void setInputDevice(std::optional<std::uint32_t> deviceID);
    std::optional<std::uint32_t> inputDevice() const;

    bool isCapturing() const { return capturing_.load(); }
    // 0 once capture stopped (the stop's own update reaches the main thread after it).
    float inputLevel() const { return capturing_.load() ? inputLevel_ : 0.0f; }

    void setOnBackgroundAudio(BackgroundAudioCallback cb);
    BackgroundAudioCallback onBackgroundAudio() const;
    void setOnHoldAudioChunk(HoldAudioCallback cb);
    HoldAudioCallback onHoldAudioChunk() const;
    void setOnDeviceFallback(DeviceFallbackCallback cb);
    DeviceFallbackCallback onDeviceFallback() const;
    // Called, on the device queue, with the sound server's error when capture stopped and could
    // not be started again (isCapturing is false by then). Survives stops.
    void setOnCaptureFailed(CaptureFailedCallback cb);
    CaptureFailedCallback onCaptureFailed() const;

    // The pre-roll snapshot; from now on every chunk is collected for the hold.
    std::vector<float> beginHold();
    // Stops collecting and returns the recording (pre-roll first, all of it). The pre-roll
    // then starts empty, so no later hold repeats audio this one delivered.
    std::vector<float> endHold();
    // Replaces the ring by an empty one of the new length (clamped to 0..5 s).
    void setPrerollDuration(double seconds);

    // True when the source index is in the server's list (false when the list cannot be read).
    bool isDeviceAvailable(std::uint32_t deviceID) const;
    // The server's sources that are microphones (monitors of outputs left out), in its order.
    std::optional<std::vector<AudioSourceInfo>> inputSources() const;

    // One block of the device's first channel at its native rate (the audio thread's entry).
    void handleNativeBuffer(const float* samples, std::size_t frames, double sampleRate);
    // One chunk in the system format.
    void handleAudioBuffer(const float* samples, std::size_t n);

    // Stops and starts again on the default source, trying again while the server does not answer,
    // and reports onCaptureFailed when it gives up; a second request while one runs is ignored.
    // Runs on the calling thread (the device queue); the attempts after the first are queued there.
    void restartWithDefault();

    // Number of device-list listeners this manager has registered (0 or 1).
    int deviceListenerCount() const { return listenerToken_ ? 1 : 0; }

signals:
    void isCapturingChanged(bool capturing);
    void inputLevelChanged(float level);
    void inputDeviceChanged();

private:
    void reportFallback(const std::string& message);
    void installDeviceChangeListener();
    void removeDeviceChangeListener();
    void scheduleBufferTimeout();
    void onBufferTimeout(std::uint64_t generation);
    // On the device queue: the chosen device of the stream of this generation left the device
    // list, or gave no buffer in time; it is given up and capture restarts on the default.
    void deviceListChanged(std::uint64_t generation);
    void silentDeviceGivenUp(std::uint64_t generation);
    void setCapturing(bool on);
    bool holdCollecting() const;
    // With startStopLock_ held.
    void startLocked();
    void stopLocked(bool clearCallbacks);
    void openStreamOrThrow(std::optional<std::uint32_t> device, std::unique_ptr<AudioInputStream>& out, bool& fellBack);
    // With startStopLock_ held: stops and marks a restart; 0 when one runs already.
    std::uint64_t beginRestartLocked();
    void attemptRestart(std::uint64_t serial);
    // Before a restart: the chosen source by the name it had when capture last started on it.
    void resolveChosenDeviceByName();
    void scheduleRestartAttempt(std::uint64_t serial);
    void handleStreamEnded(std::uint64_t generation, AudioStreamEnd why, const std::string& error);
    // Clears the chosen device if it is still id; true for the one caller that cleared it.
    bool giveUpDevice(std::uint32_t id);
    // Queues task on the device queue, for as long as the manager lives.
    void postToQueue(std::function<void()> task);
    static std::string describeDevice(std::optional<std::uint32_t> id);

    AudioInputBackend& backend_;
    Clock& clock_;

    std::atomic<bool> capturing_{false};
    float inputLevel_ = 0.0f; // main thread
    std::unique_ptr<AudioInputStream> stream_;
    std::optional<std::uint32_t> streamDevice_; // the chosen source stream_ records, under startStopLock_
    // The index and name of the chosen source as the last start found it, under startStopLock_.
    std::optional<std::pair<std::uint32_t, std::string>> chosenName_;
    std::uint64_t engineSerial_ = 1;
    std::unique_ptr<SampleRateConverter> converter_; // audio thread while capturing
    std::vector<float> converted_;

    // Held for the whole of a start, a stop and a restart's step: they run one at a time, also
    // when the owner calls from another thread than the device queue (the main thread at the end).
    std::mutex startStopLock_;
    // Guards stream_ itself, for a moment only (never while a stream opens or closes): a hold's end
    // takes the stream's last samples whatever step the device queue is in. Taken after
    // startStopLock_ and before the data locks.
    std::mutex streamLock_;
    bool isRestarting_ = false; // under startStopLock_

    mutable std::mutex prerollLock_;
    AudioRingBuffer prerollRing_;

    mutable std::mutex holdLock_;
    HoldBuffer holdBuffer_;
    bool holdActive_ = false;

    mutable std::mutex callbackLock_;
    BackgroundAudioCallback onBackgroundAudio_;
    HoldAudioCallback onHoldAudioChunk_;
    DeviceFallbackCallback onDeviceFallback_;
    CaptureFailedCallback onCaptureFailed_;

    // Written by setInputDevice, fallbacks, the listener and the watchdog: one atomic word,
    // noDevice meaning the default source.
    static constexpr std::int64_t noDevice = -1;
    std::atomic<std::int64_t> inputDeviceID_{noDevice};

    int listenerToken_ = 0; // under startStopLock_

    // The owner's device queue: restarts run there, never on the main thread (each sound-server
    // step may wait seconds). The pointer is read by the threads that queue work.
    std::mutex queueMutex_;
    SerialExecutor* queue_ = nullptr;
    std::uint64_t restartSerial_ = 0;     // under startStopLock_
    int restartAttemptsLeft_ = 0;         // under startStopLock_
    std::unique_ptr<Timer> restartTimer_; // main thread

    std::atomic<std::uint32_t> streamChannels_{0}; // of the running stream's source
    std::int64_t levelSampleCounter_ = 0;          // audio thread
    std::atomic<bool> didLogFirstBuffer_{false};
    std::atomic<std::uint64_t> startGeneration_{0};
    std::unique_ptr<Timer> bufferTimeout_; // main thread
    // Guards what reaches the manager from elsewhere: the queued restarts, the stream's end, the
    // device-list listener, timers and main-thread updates.
    Lifetime lifetime_;
};

} // namespace talvora
