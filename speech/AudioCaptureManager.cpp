#include "speech/AudioCaptureManager.h"
#include "platform/Platform.h"

#include "base/Clock.h"
#include "base/SerialExecutor.h"
#include "core/AppLogger.h"
#include "speech/AudioLevel.h"
#include "speech/ModelAudio.h"
#include "speech/SampleRateConverter.h"

#include <cstdio>

namespace talvora {

namespace {

const SystemLogger& audioLog() { return SystemLogger::forCategory("audio"); }

std::string rateText(double rate) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.1f", rate);
    return buf;
}

// "float32 48000.0 Hz 2 ch": what the sound server delivers (first channel taken from it).
std::string formatText(double rate, std::uint32_t channels) {
    return "float32 " + rateText(rate) + " Hz " + std::to_string(channels) + " ch";
}

std::string secondsText(std::size_t samples) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.2f", static_cast<double>(samples) / modelSampleRate);
    return buf;
}

} // namespace

AudioCaptureManager::AudioCaptureManager(double prerollSeconds, AudioInputBackend* backend, Clock* clock,
                                         QObject* parent)
    : QObject(parent), backend_(backend ? *backend : platform().audioInput()), clock_(clock ? *clock : Clock::system()),
      prerollRing_(AudioRingBuffer::capacityForSeconds(prerollSeconds)), holdBuffer_(maxHoldSamples) {}

AudioCaptureManager::~AudioCaptureManager() {
    // From here on nothing queued, no listener call and no stream end reaches this manager; a
    // restart step running on the device queue is waited for.
    lifetime_.end();
    stop(true);
}

void AudioCaptureManager::setDeviceQueue(SerialExecutor* queue) {
    std::lock_guard<std::mutex> lock(queueMutex_);
    queue_ = queue;
}

std::string AudioCaptureManager::describeDevice(std::optional<std::uint32_t> id) {
    return id ? std::to_string(*id) : "nil";
}

void AudioCaptureManager::setCapturing(bool on) {
    if (capturing_.exchange(on) != on) emit isCapturingChanged(on);
}

void AudioCaptureManager::setInputDevice(std::optional<std::uint32_t> deviceID) {
    const std::int64_t v = deviceID ? static_cast<std::int64_t>(*deviceID) : noDevice;
    if (inputDeviceID_.exchange(v) != v) emit inputDeviceChanged();
}

std::optional<std::uint32_t> AudioCaptureManager::inputDevice() const {
    const std::int64_t v = inputDeviceID_.load();
    if (v == noDevice) return std::nullopt;
    return static_cast<std::uint32_t>(v);
}

// ---- callbacks --------------------------------------------------------------------------------

void AudioCaptureManager::setOnBackgroundAudio(BackgroundAudioCallback cb) {
    std::lock_guard<std::mutex> lock(callbackLock_);
    onBackgroundAudio_ = std::move(cb);
}
AudioCaptureManager::BackgroundAudioCallback AudioCaptureManager::onBackgroundAudio() const {
    std::lock_guard<std::mutex> lock(callbackLock_);
    return onBackgroundAudio_;
}
void AudioCaptureManager::setOnHoldAudioChunk(HoldAudioCallback cb) {
    std::lock_guard<std::mutex> lock(callbackLock_);
    onHoldAudioChunk_ = std::move(cb);
}
AudioCaptureManager::HoldAudioCallback AudioCaptureManager::onHoldAudioChunk() const {
    std::lock_guard<std::mutex> lock(callbackLock_);
    return onHoldAudioChunk_;
}
void AudioCaptureManager::setOnDeviceFallback(DeviceFallbackCallback cb) {
    std::lock_guard<std::mutex> lock(callbackLock_);
    onDeviceFallback_ = std::move(cb);
}
AudioCaptureManager::DeviceFallbackCallback AudioCaptureManager::onDeviceFallback() const {
    std::lock_guard<std::mutex> lock(callbackLock_);
    return onDeviceFallback_;
}

void AudioCaptureManager::setOnCaptureFailed(CaptureFailedCallback cb) {
    std::lock_guard<std::mutex> lock(callbackLock_);
    onCaptureFailed_ = std::move(cb);
}
AudioCaptureManager::CaptureFailedCallback AudioCaptureManager::onCaptureFailed() const {
    std::lock_guard<std::mutex> lock(callbackLock_);
    return onCaptureFailed_;
}

void AudioCaptureManager::postToQueue(std::function<void()> task) {
    std::lock_guard<std::mutex> lock(queueMutex_);
    if (queue_) queue_->post(lifetime_.guard(std::move(task)));
}

bool AudioCaptureManager::giveUpDevice(std::uint32_t id) {
    std::int64_t expected = static_cast<std::int64_t>(id);
    return inputDeviceID_.compare_exchange_strong(expected, noDevice);
}

void AudioCaptureManager::reportFallback(const std::string& message) {
    DeviceFallbackCallback cb = onDeviceFallback(); // called after the lock is released
    if (cb) cb(message);
}

// ---- devices ----------------------------------------------------------------------------------

bool AudioCaptureManager::isDeviceAvailable(std::uint32_t deviceID) const {
    auto sources = backend_.listSources();
    if (!sources) return false;
    for (const auto& s : *sources)
        if (s.index == deviceID) return true;
    return false;
}

std::optional<std::vector<AudioSourceInfo>> AudioCaptureManager::inputSources() const {
    auto sources = backend_.listSources();
    if (!sources) return std::nullopt;
    std::vector<AudioSourceInfo> out;
    for (auto& s : *sources)
        if (!s.isMonitor && s.channels > 0) out.push_back(std::move(s));
    return out;
}

// ---- start / stop -----------------------------------------------------------------------------

void AudioCaptureManager::openStreamOrThrow(std::optional<std::uint32_t> device, std::unique_ptr<AudioInputStream>& out,
                                            bool& fellBack) {
    std::string error;
    auto format = backend_.sourceFormat(device, error);
    // A server that stopped answering: the choice is kept for the next attempt.
    if (!format && device && !backend_.listSources()) throw AudioCaptureError("PulseAudio", 1, error);
    if (!format && device) {
        // The source went away between the list check and now.
        logWarn("AudioCapture.start: device " + std::to_string(*device) + " unavailable, falling back");
        inputDeviceID_.store(noDevice);
        device.reset();
        fellBack = true;
        reportFallback("Selected microphone is unavailable. Using system default.");
        format = backend_.sourceFormat(device, error);
    }
    if (!format) throw AudioCaptureError("PulseAudio", 1, error);
    logInfo("AudioCapture.start: format sampleRate=" + rateText(format->sampleRate) +
            " ch=" + std::to_string(format->channels));
    if (!(format->sampleRate > 0.0) || format->channels == 0)
        throw AudioCaptureError("AudioCapture", 2,
                                "No valid format (sampleRate=" + rateText(format->sampleRate) +
                                    " ch=" + std::to_string(format->channels) + ")");

    converter_.reset();
    didLogFirstBuffer_.store(false);
    levelSampleCounter_ = 0;
    streamChannels_.store(format->channels);

    auto handler = [this](const float* samples, std::size_t frames, double rate) {
        handleNativeBuffer(samples, frames, rate);
    };
    // The stream about to start belongs to the next generation (start() counts it up after this).
    const std::uint64_t generation = startGeneration_.load() + 1;
    auto onEnd = [this, generation](AudioStreamEnd why, const std::string& reason) {
        postToQueue([this, generation, why, reason] { handleStreamEnded(generation, why, reason); });
    };
    int code = 0;
    out = backend_.openWatchedStream(device, handler, lifetime_.guard(onEnd), error, code);
    if (!out && device) {
        inputDeviceID_.store(noDevice);
        fellBack = true;
        if (code != 0) {
            logWarn("AudioCapture.start: selecting source failed status=" + std::to_string(code));
            reportFallback("Selected microphone unavailable (error " + std::to_string(code) +
                           "). Using system default.");
        } else {
            // No server error code to show: the plain message, never "(error 0)".
            logWarn("AudioCapture.start: selecting source failed: " + error);
            reportFallback("Selected microphone unavailable. Using system default.");
        }
        openStreamOrThrow(std::nullopt, out, fellBack);
        return;
    }
    if (!out) throw AudioCaptureError("PulseAudio", code ? code : 1, error);
}

void AudioCaptureManager::start() {
    std::lock_guard<std::mutex> lock(startStopLock_);
    startLocked();
}

void AudioCaptureManager::startLocked() {
    if (capturing_.load()) return;
    std::optional<std::uint32_t> device = inputDevice();
    logInfo("AudioCapture.start: engine=" + std::to_string(engineSerial_) + " inputDeviceID=" + describeDevice(device));

    bool fellBack = false;
    // A server that does not answer (it may be restarting) cannot record from any source: the
    // choice is kept and the start fails; only a source missing from the list is given up.
    auto sources = device ? backend_.listSources() : std::nullopt;
    if (device && sources) {
        std::optional<std::string> name;
        for (const auto& s : *sources)
            if (s.index == *device) name = s.name;
        if (!name) {
            logWarn("AudioCapture.start: device " + std::to_string(*device) + " unavailable, falling back");
            inputDeviceID_.store(noDevice);
            device.reset();
            fellBack = true;
            reportFallback("Selected microphone is unavailable. Using system default.");
        } else {
            chosenName_ = {*device, *name};
        }
    }

    std::unique_ptr<AudioInputStream> stream;
    openStreamOrThrow(device, stream, fellBack);
    {
        std::lock_guard<std::mutex> l(streamLock_);
        stream_ = std::move(stream);
    }
    streamDevice_ = inputDevice();

    startGeneration_.fetch_add(1);
    setCapturing(true);
    installDeviceChangeListener();
    scheduleBufferTimeout();
    logInfo("AudioCapture.start: fully started OK");
}

void AudioCaptureManager::stop(bool clearCallbacks) {
    std::lock_guard<std::mutex> lock(startStopLock_);
    // The owner's stop also ends a restart that is still waiting for the server.
    if (isRestarting_) {
        isRestarting_ = false;
        ++restartSerial_;
    }
    stopLocked(clearCallbacks);
}

void AudioCaptureManager::stopLocked(bool clearCallbacks) {
    if (!capturing_.load()) return;
    setCapturing(false);
    // Disarms a pending watchdog, and the level updates already on their way to the main thread.
    startGeneration_.fetch_add(1);
    // The watchdog's timer and the level belong to the main thread: the stop reaches them there,
    // before anything the next start sends. Until then inputLevel() reads 0.
    lifetime_.postToMain([this] {
        bufferTimeout_.reset();
        if (inputLevel_ != 0.0f) {
            inputLevel_ = 0.0f;
            emit inputLevelChanged(0.0f);
        }
    });
    removeDeviceChangeListener();
    std::unique_ptr<AudioInputStream> ending;
    {
        std::lock_guard<std::mutex> l(streamLock_);
        // A hold that is collecting keeps what the stream has received of its next block: the
        // restart after a lost source or server goes on filling the same recording.
        if (stream_ && holdCollecting()) stream_->deliverPending();
        ending = std::move(stream_);
    }
    ending.reset(); // no block arrives after this
    ++engineSerial_;
    converter_.reset();
    {
        std::lock_guard<std::mutex> l(prerollLock_);
        prerollRing_.clear();
    }
    // A hold ends only with endHold: what it recorded survives a stop, and after a restart (a lost
    // source, a device change) the new stream goes on filling it.
    levelSampleCounter_ = 0;
    if (clearCallbacks) {
        {
            std::lock_guard<std::mutex> l(callbackLock_);
            onBackgroundAudio_ = nullptr;
        }
        std::lock_guard<std::mutex> l(callbackLock_);
        onDeviceFallback_ = nullptr;
    }
    audioLog().send(AppLogLevel::info,
                    std::string("Audio engine stopped (clearCallbacks=") + (clearCallbacks ? "true" : "false") + ")");
}

void AudioCaptureManager::restartWithDefault() {
    std::uint64_t serial;
    {
        std::lock_guard<std::mutex> lock(startStopLock_);
        serial = beginRestartLocked();
    }
    if (serial) attemptRestart(serial);
}

std::uint64_t AudioCaptureManager::beginRestartLocked() {
    if (isRestarting_) return 0;
    isRestarting_ = true;
    restartAttemptsLeft_ = restartAttempts;
    stopLocked(false);
    return ++restartSerial_;
}

void AudioCaptureManager::attemptRestart(std::uint64_t serial) {
    std::string failure;
    {
        std::lock_guard<std::mutex> lock(startStopLock_);
        // Not after a stop, nor for a restart that a later one replaced.
        if (!isRestarting_ || serial != restartSerial_) return;
        try {
            resolveChosenDeviceByName();
            startLocked();
            isRestarting_ = false;
            return;
        } catch (const std::exception& e) {
            failure = e.what();
        }
        if (restartAttemptsLeft_ == restartAttempts)
            logError("AudioCapture: failed to restart after device change: " + failure);
        if (--restartAttemptsLeft_ > 0) {
            scheduleRestartAttempt(serial);
            return;
        }
        isRestarting_ = false;
        logError("AudioCapture: capture stopped, " + std::to_string(restartAttempts) + " restarts failed: " + failure);
    }
    CaptureFailedCallback cb = onCaptureFailed(); // outside startStopLock and callbackLock
    if (cb) cb(failure);
}

void AudioCaptureManager::resolveChosenDeviceByName() {
    // A sound server that restarted hands its indexes out anew: the stored one may now name another
    // microphone, or the monitor of an output. The chosen source is the one with the name it had.
    const auto device = inputDevice();
    if (!device || !chosenName_ || chosenName_->first != *device) return;
    const std::string name = chosenName_->second;
    auto sources = backend_.listSources();
    if (!sources) return; // the server does not answer yet: the start fails and is tried again
    for (const auto& s : *sources) {
        if (s.name != name || s.isMonitor) continue;
        if (s.index != *device) {
            logInfo("AudioCapture: source " + name + " is now index " + std::to_string(s.index) + " (was " +
                    std::to_string(*device) + ")");
            inputDeviceID_.store(s.index);
            chosenName_ = {s.index, name};
        }
        return;
    }
    logWarn("AudioCapture.start: device " + name + " unavailable, falling back");
    inputDeviceID_.store(noDevice);
    reportFallback("Selected microphone is unavailable. Using system default.");
}

void AudioCaptureManager::scheduleRestartAttempt(std::uint64_t serial) {
    lifetime_.postToMain([this, serial] {
        restartTimer_ = clock_.singleShot(restartRetrySeconds, lifetime_.guard([this, serial] {
            postToQueue([this, serial] { attemptRestart(serial); });
        }));
    });
}

void AudioCaptureManager::handleStreamEnded(std::uint64_t generation, AudioStreamEnd why, const std::string& error) {
    std::uint64_t serial;
    {
        std::lock_guard<std::mutex> lock(startStopLock_);
        // A stream that a stop or a restart has already replaced.
        if (generation != startGeneration_.load() || !capturing_.load() || isRestarting_) return;
        if (why == AudioStreamEnd::serverLost) {
            logWarn("AudioCapture: lost the sound server (" + error + "). Reconnecting.");
        } else {
            const auto device = streamDevice_;
            logWarn("AudioCapture: source " + (device ? std::to_string(*device) : std::string("default")) + " ended (" +
                    error + "). Restarting with default.");
            // The device-list listener may have given the chosen device up already, and said so.
            if (!device || giveUpDevice(*device))
                reportFallback("Microphone disconnected. Switched to system default.");
        }
        serial = beginRestartLocked();
    }
    if (serial) attemptRestart(serial);
}

// ---- device-list listener and watchdog --------------------------------------------------------

void AudioCaptureManager::installDeviceChangeListener() {
    removeDeviceChangeListener();
    // Called on the sound server's utility thread: the change is looked at on the device queue,
    // in its turn behind a start, stop or device move already asked for.
    listenerToken_ = backend_.addDeviceListListener(lifetime_.guard([this] {
        const std::uint64_t generation = startGeneration_.load();
        postToQueue([this, generation] { deviceListChanged(generation); });
    }));
}

void AudioCaptureManager::deviceListChanged(std::uint64_t generation) {
    // The list is read before the lock is taken: a hold's end may want the stream meanwhile.
    const auto device = inputDevice();
    if (!device || isDeviceAvailable(*device)) return;
    std::uint64_t serial = 0;
    {
        std::lock_guard<std::mutex> lock(startStopLock_);
        // The stream it was about has been stopped or replaced since.
        if (generation != startGeneration_.load() || !capturing_.load() || isRestarting_) return;
        if (!giveUpDevice(*device)) return;
        logWarn("AudioCapture: selected device " + std::to_string(*device) + " disconnected. Restarting with default.");
        reportFallback("Microphone disconnected. Switched to system default.");
        serial = beginRestartLocked();
    }
    if (serial) attemptRestart(serial);
}

void AudioCaptureManager::removeDeviceChangeListener() {
    if (listenerToken_) {
        backend_.removeDeviceListListener(listenerToken_);
        listenerToken_ = 0;
    }
}

void AudioCaptureManager::scheduleBufferTimeout() {
    // Armed on the main thread, where its timer lives; a start's first buffer that came first
    // leaves nothing to watch.
    const std::uint64_t generation = startGeneration_.load();
    lifetime_.postToMain([this, generation] {
        bufferTimeout_.reset();
        if (!inputDevice() || startGeneration_.load() != generation || didLogFirstBuffer_.load()) return;
        bufferTimeout_ = clock_.singleShot(bufferTimeoutSeconds,
                                           lifetime_.guard([this, generation] { onBufferTimeout(generation); }));
    });
}

void AudioCaptureManager::onBufferTimeout(std::uint64_t generation) {
    bufferTimeout_.reset();
    // Given up on the device queue, in turn with the starts and stops asked for before.
    postToQueue([this, generation] { silentDeviceGivenUp(generation); });
}

void AudioCaptureManager::silentDeviceGivenUp(std::uint64_t generation) {
    std::uint64_t serial = 0;
    {
        std::lock_guard<std::mutex> lock(startStopLock_);
        if (startGeneration_.load() != generation || !capturing_.load() || isRestarting_ || didLogFirstBuffer_.load())
            return;
        const auto device = inputDevice();
        logWarn("AudioCapture: no buffer received in 1.5s from device " + std::to_string(device ? *device : 0) +
                " — restarting with default");
        inputDeviceID_.store(noDevice);
        reportFallback("Microphone not responding. Switched to system default.");
        serial = beginRestartLocked();
    }
    if (serial) attemptRestart(serial);
}

// ---- the audio path ---------------------------------------------------------------------------

void AudioCaptureManager::handleNativeBuffer(const float* samples, std::size_t frames, double sampleRate) {
    if (!didLogFirstBuffer_.exchange(true)) {
        const auto device = inputDevice();
        const std::uint32_t channels = streamChannels_.load();
        logInfo("AudioCapture.handleNativeBuffer: first buffer — format=" + formatText(sampleRate, channels) +
                " sampleRate=" + rateText(sampleRate) + " ch=" + std::to_string(channels) + " frames=" +
                std::to_string(frames) + " deviceID=" + (device ? std::to_string(*device) : std::string("default")));
    }
    if (sampleRate == SampleRateConverter::targetRate) {
        converter_.reset();
        handleAudioBuffer(samples, frames);
        return;
    }
    if (!converter_ || converter_->inputRate() != sampleRate) {
        try {
            converter_ = std::make_unique<SampleRateConverter>(sampleRate);
        } catch (const std::exception&) {
            converter_.reset();
            logError("AudioCapture: FAILED to create converter from " + formatText(sampleRate, streamChannels_.load()) +
                     " to " + formatText(SampleRateConverter::targetRate, 1) + " — dropping buffers!");
            return;
        }
        logInfo("AudioCapture: created converter " + rateText(sampleRate) +
                "Hz → 16000.0Hz (ch: " + std::to_string(streamChannels_.load()) + " → 1)");
    }
    // Each block goes into the resampler exactly once.
    if (!converter_->convert(samples, frames, converted_)) return;
    handleAudioBuffer(converted_.data(), converted_.size());
}

void AudioCaptureManager::handleAudioBuffer(const float* samples, std::size_t n) {
    const auto count = static_cast<std::int64_t>(n);
    bool holdActive;
    {
        // The ring and the hold take a chunk in one step, so that a hold beginning meanwhile
        // finds it either in its pre-roll or in its own samples: never in both, never in neither.
        std::lock_guard<std::mutex> ringLock(prerollLock_);
        prerollRing_.write(samples, count);
        std::lock_guard<std::mutex> lock(holdLock_);
        holdActive = holdActive_;
        if (holdActive) holdBuffer_.append(samples, count);
    }
    if (holdActive) {
        HoldAudioCallback cb = onHoldAudioChunk();
        if (cb) cb(std::vector<float>(samples, samples + n));
    }
    levelSampleCounter_ += count;
    if (levelSampleCounter_ >= levelUpdateInterval) {
        levelSampleCounter_ = 0;
        const float level = levelFromRms(rootMeanSquare(samples, n));
        const std::uint64_t generation = startGeneration_.load();
        lifetime_.postToMain([this, level, generation] {
            // An update that a stop overtook stays unapplied: a stop leaves the level at 0.
            if (!capturing_.load() || startGeneration_.load() != generation || inputLevel_ == level) return;
            inputLevel_ = level;
            emit inputLevelChanged(level);
        });
    }
    if (!holdActive) {
        BackgroundAudioCallback cb = onBackgroundAudio();
        if (cb) cb(std::vector<float>(samples, samples + n), static_cast<double>(rootMeanSquare(samples, n)));
    }
}

// ---- pre-roll and hold ------------------------------------------------------------------------

bool AudioCaptureManager::holdCollecting() const {
    std::lock_guard<std::mutex> lock(holdLock_);
    return holdActive_;
}

std::vector<float> AudioCaptureManager::beginHold() {
    std::vector<float> snapshot;
    {
        // Both locks at once, in the order the audio path takes them (see handleAudioBuffer).
        std::lock_guard<std::mutex> ringLock(prerollLock_);
        snapshot = prerollRing_.toArray();
        std::lock_guard<std::mutex> lock(holdLock_);
        holdBuffer_.assign(snapshot);
        holdActive_ = true;
    }
    audioLog().send(AppLogLevel::info, "beginHold: preroll=" + std::to_string(snapshot.size()) + " samples (" +
                                           secondsText(snapshot.size()) + "s)");
    return snapshot;
}

std::vector<float> AudioCaptureManager::endHold() {
    // What the microphone recorded before now but the stream has not handed over yet (up to a
    // block: a quarter of a second at 16 kHz) is the end of what was said: it belongs to the
    // hold, whatever step the device queue is in (a stop hands it over before its stream goes).
    {
        std::lock_guard<std::mutex> lock(streamLock_);
        if (stream_) stream_->deliverPending();
    }
    std::vector<float> result;
    {
        // Both locks at once, in the audio path's order: every chunk is either the end of this
        // hold or the beginning of what follows it. What the hold recorded is delivered with it,
        // so the pre-roll starts over: the next hold never begins with this one's last words.
        std::lock_guard<std::mutex> ringLock(prerollLock_);
        std::lock_guard<std::mutex> lock(holdLock_);
        if (holdActive_) prerollRing_.clear();
        holdActive_ = false;
        result = holdBuffer_.take();
    }
    audioLog().send(AppLogLevel::info, "endHold: total=" + std::to_string(result.size()) + " samples (" +
                                           secondsText(result.size()) + "s)");
    return result;
}

void AudioCaptureManager::setPrerollDuration(double seconds) {
    std::lock_guard<std::mutex> lock(prerollLock_);
    prerollRing_ = AudioRingBuffer(AudioRingBuffer::capacityForSeconds(seconds));
}

} // namespace talvora
