// Nothing said into the microphone is lost to the capture's own housekeeping: device changes and
// lost devices during a hold, a quick Background Listen off/on, a capture that gives up, and a
// sound server that stalls while the main loop must keep turning. On the in-memory sound server,
// and one case on the harness's PulseAudio.

#include "ControllerFixture.h"
#include "support/PulseTestTools.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <limits>
#include <thread>
#include <unistd.h>

namespace talvora::test {
namespace {

class CaptureContinuity : public ControllerTest {
protected:
    void SetUp() override {
        ControllerTest::SetUp();
        front->front = FrontApplication{editorPid, 1, "editor"};
    }
    // Key up; true once the recording was recognised and stored as a new row.
    bool keyUpAndStored() {
        const size_t before = rows().size();
        app->holdKeyUp();
        const bool ok = waitUntil([&] { return rows().size() > before || overlayText() == "No speech detected"; });
        advance(0.3);
        return ok && rows().size() > before;
    }
};

// Releases a stalled sound server after a while if the test cannot (its main thread is stuck).
class StallGuard {
public:
    explicit StallGuard(ControllerAudioBackend& audio) : audio_(audio) {
        thread_ = std::thread([this] {
            std::unique_lock lock(mutex_);
            if (!cv_.wait_for(lock, std::chrono::milliseconds(3000), [this] { return done_; })) {
                fired_ = true;
                audio_.holdOpens(false);
                audio_.holdCloses(false);
            }
        });
    }
    ~StallGuard() { finish(); }
    // True when the guard had to release the server itself.
    bool fired() {
        std::lock_guard lock(mutex_);
        return fired_;
    }
    void finish() {
        {
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        cv_.notify_all();
        if (thread_.joinable()) thread_.join();
    }

private:
    ControllerAudioBackend& audio_;
    std::mutex mutex_;
    std::condition_variable cv_;
    bool done_ = false;
    bool fired_ = false;
    std::thread thread_;
};

// Each block of speak(1.0) is 4096 samples, four of them a second: two seconds are 32768 samples.
constexpr size_t twoSecondsRecorded = 32768;

TEST_F(CaptureContinuity, DeviceEventsDuringAHoldKeepTheRecording) {
    struct Case {
        const char* name;
        const char* chosenAtStart; // stored choice before the controller starts
        std::vector<AudioSourceInfo> sourcesAtStart;
        std::function<void()> midHold;
        bool restartsDuringHold;                   // the device the hold records from is gone
        std::optional<std::uint32_t> recordsAfter; // the source capture uses once the hold ended
    };
    const AudioSourceInfo micA{7, "mic.a", "Mic A", true, false, 1, 16000};
    const AudioSourceInfo micB{9, "mic.b", "Mic B", false, false, 1, 16000};
    const Case cases[] = {
        {"chosen device comes back",
         "mic.b",
         {micA},
         [&] {
             audio.setSources({micA, micB});
             audio.fireDeviceChange();
             ASSERT_TRUE(waitUntil([&] { return app->availableAudioDevices().size() == 2; }));
         },
         false,
         9},
        {"another device chosen", "", {micA, micB}, [&] { app->setAudioDevice("mic.b"); }, false, 9},
        {"the hold's device goes away",
         "mic.b",
         {micA, micB},
         [&] {
             const int opens = audio.opens();
             audio.setSources({micA});
             ASSERT_TRUE(audio.endStream(AudioStreamEnd::sourceLost));
             audio.fireDeviceChange();
             ASSERT_TRUE(waitUntil([&] { return audio.opens() > opens && audio.streaming(); }));
         },
         true,
         std::nullopt},
    };
    auto model = loader.model(baselineRepo);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        prefs().save("audioDeviceUID", std::string(c.chosenAtStart));
        audio.setSources(c.sourcesAtStart);
        startReady();
        keyDown();
        speak(1.0);
        const int opensBefore = audio.opens();
        c.midHold();
        spinFor(0.2); // room for a restart that should not happen
        if (!c.restartsDuringHold) {
            EXPECT_EQ(audio.opens(), opensBefore) << "capture restarted during the hold";
        }
        speak(1.0);
        ASSERT_TRUE(keyUpAndStored()) << logSinceStart();
        // The whole recording reached the recogniser.
        EXPECT_EQ(model->lastSampleCount(), twoSecondsRecorded);
        EXPECT_EQ(rows()[0].text, "hello world");
        // A device change held back by the hold is applied now.
        EXPECT_TRUE(waitUntil([&] { return audio.opened().back() == c.recordsAfter && audio.streaming(); }));
        EXPECT_TRUE(app->audioCaptureManager().isCapturing());

        app.reset();
        logStart = std::filesystem::file_size(AppLogger::shared().logURL());
    }
}

// The only microphone goes away in the middle of a hold and nothing replaces it: what the hold
// recorded up to then is still recognised, and capture giving up is shown.
TEST_F(CaptureContinuity, HoldWhoseMicrophoneIsGoneForGoodIsStillRecognised) {
    auto model = loader.model(baselineRepo);
    audio.setSources({{7, "mic.a", "Mic A", true, false, 1, 16000}});
    startReady();
    keyDown();
    speak(1.0);
    audio.setSources({});
    audio.failOpens("No such entity");
    ASSERT_TRUE(audio.endStream(AudioStreamEnd::sourceLost));
    ASSERT_TRUE(waitUntil([&] { return !app->audioCaptureManager().isCapturing(); }));
    ASSERT_TRUE(keyUpAndStored()) << logSinceStart();
    EXPECT_EQ(model->lastSampleCount(), 16384u); // the second before the microphone went
    advance(AudioCaptureManager::restartAttempts * AudioCaptureManager::restartRetrySeconds + 1, 0.05);
    EXPECT_TRUE(waitUntil([&] { return app->audioCaptureError().has_value(); })) << logSinceStart();
}

// Quick switching before the capture's start or stop has reached the sound server: the latest
// switch wins. Left on, listening has its callback and a hold right after finds the pre-roll;
// left off, nothing listens or records.
TEST_F(CaptureContinuity, QuickBackgroundListenSwitchingEndsAsTheLastSwitchSays) {
    struct Case {
        const char* name;
        bool duringStart; // the switching comes while the first start still waits for the server
        std::vector<bool> switches;
    };
    const Case cases[] = {
        {"off and on while capture starts", true, {false, true}},
        {"off and on while capture runs", false, {false, true}},
        {"off, on and off while capture starts", true, {false, true, false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        prefs().save("enabled", true);
        if (c.duringStart) {
            audio.holdOpens(true);
            makeReadyApp();
            ASSERT_TRUE(waitUntil([&] { return audio.waitingOpens() == 1; }));
        } else {
            startReady();
            audio.holdCloses(true); // the stop stays queued behind a closing stream
        }
        StallGuard guard(audio);
        for (bool on : c.switches) app->setEnabled(on);
        guard.finish();
        audio.holdOpens(false);
        audio.holdCloses(false);
        const bool on = c.switches.back();
        ASSERT_TRUE(waitUntil([&] { return audio.streaming() == on && !app->isStartingAudioCapture(); }))
            << logSinceStart();
        spinFor(0.1);
        EXPECT_EQ(app->audioCaptureManager().isCapturing(), on);
        EXPECT_EQ(app->bgListeningActive(), on);
        EXPECT_EQ(static_cast<bool>(app->audioCaptureManager().onBackgroundAudio()), on);
        if (on) {
            speak(0.5);
            EXPECT_FALSE(app->audioCaptureManager().beginHold().empty());
            app->audioCaptureManager().endHold();
        }

        app.reset();
        logStart = std::filesystem::file_size(AppLogger::shared().logURL());
    }
}

// A hold that cold-starts capture is the latest capture request while that start still waits for
// the sound server: switching Background Listen on, or the power policy letting listening run
// again, meanwhile queues no start of its own, and the hold records from the one capture.
TEST_F(CaptureContinuity, SwitchingOnWhileAHoldColdStartsCaptureQueuesNoSecondStart) {
    struct Case {
        const char* name;
        std::function<void()> off; // capture stops before the hold
        std::function<void()> on;  // while the hold's start waits
    };
    const Case cases[] = {
        {"Background Listen switched on", [&] { app->setEnabled(false); }, [&] { app->setEnabled(true); }},
        {"the power policy resumes listening", [&] { app->setACTimeoutMinutes(0); },
         [&] { app->setACTimeoutMinutes(std::numeric_limits<double>::infinity()); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        prefs().save("enabled", true);
        startReady();
        c.off();
        ASSERT_TRUE(waitUntil([&] { return !audio.streaming() && !app->audioCaptureManager().isCapturing(); }));
        spinFor(0.1);
        const int opens = audio.opens();
        const int listings = audio.listings(); // every start reads the device list beside it
        audio.holdOpens(true);
        StallGuard guard(audio);
        app->holdKeyDown();
        advance(0.14);
        ASSERT_TRUE(waitUntil([&] { return audio.waitingOpens() == 1; }));
        c.on();
        spinFor(0.1);
        guard.finish();
        audio.holdOpens(false);
        advance(0.1); // held alone for a glance: its bubble shows
        ASSERT_TRUE(waitUntil([&] { return app->isHolding(); })) << logSinceStart();
        speak(1.0);
        ASSERT_TRUE(keyUpAndStored()) << logSinceStart();
        spinFor(0.2);
        EXPECT_EQ(audio.listings(), listings + 1) << "a second start was queued";
        EXPECT_EQ(audio.opens(), opens + 1);
        EXPECT_TRUE(app->audioCaptureManager().isCapturing());
        EXPECT_TRUE(app->bgListeningActive());
        EXPECT_FALSE(app->isStartingAudioCapture());

        app.reset();
        logStart = std::filesystem::file_size(AppLogger::shared().logURL());
    }
}

// The sound server goes away for good: once the capture manager gives up, the controller shows it
// at once, as for a failed start, well before the power heartbeat would notice.
TEST_F(CaptureContinuity, CaptureThatGivesUpIsShownAtOnce) {
    startReady();
    audio.failOpens("Connection refused");
    ASSERT_TRUE(audio.endStream(AudioStreamEnd::serverLost, "Connection terminated"));
    double waited = 0;
    while (!app->audioCaptureError() && waited < AppState::powerHeartbeatSeconds - 5) {
        advance(0.5, 0.05);
        waited += 0.5;
    }
    ASSERT_TRUE(app->audioCaptureError()) << logSinceStart();
    EXPECT_EQ(*app->audioCaptureError(), "Connection refused");
    EXPECT_TRUE(noticed("Microphone Unavailable", "Connection refused"));
    EXPECT_FALSE(app->audioCaptureManager().isCapturing());

    // The heartbeat tries again, and a start that succeeds clears the error.
    audio.failOpens("");
    advance(AppState::powerHeartbeatSeconds, 0.5);
    ASSERT_TRUE(waitUntil([&] { return app->audioCaptureManager().isCapturing(); }));
    EXPECT_TRUE(waitUntil([&] { return !app->audioCaptureError(); }));
}

// While the sound server takes its time over a start or a stop, the main loop keeps turning:
// starts and stops of capture wait on the audio worker, never on the main thread.
TEST_F(CaptureContinuity, MainLoopKeepsTurningWhileTheServerStalls) {
    struct Case {
        const char* name;
        std::function<void()> stall;   // the server starts stalling
        std::function<void()> trigger; // the controller stops capture
    };
    auto switchOff = [&] { app->setEnabled(false); };
    const Case cases[] = {
        {"the capture's own restart waits for the server",
         [&] {
             audio.holdOpens(true);
             ASSERT_TRUE(audio.endStream(AudioStreamEnd::sourceLost));
             ASSERT_TRUE(waitUntil([&] { return audio.waitingOpens() == 1; }));
         },
         switchOff},
        {"closing the stream waits", [&] { audio.holdCloses(true); }, switchOff},
        {"a hold ends while listening is suspended",
         [&] {
             app->setACTimeoutMinutes(0);
             ASSERT_TRUE(waitUntil([&] { return !audio.streaming() && !app->audioCaptureManager().isCapturing(); }));
             keyDown(); // cold-starts capture for the hold
             speak(0.5);
             audio.holdCloses(true);
         },
         [&] { app->holdKeyUp(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        prefs().save("enabled", true); // the case before switched it off
        startReady();
        c.stall();
        StallGuard guard(audio);
        c.trigger();
        spinFor(0.3); // main-thread work that follows the trigger runs now
        EXPECT_FALSE(guard.fired()) << "the main thread waited for the sound server";
        guard.finish();
        audio.holdOpens(false);
        audio.holdCloses(false);
        EXPECT_TRUE(waitUntil([&] { return !app->audioCaptureManager().isCapturing() && !audio.streaming(); }))
            << logSinceStart();

        app.reset();
        logStart = std::filesystem::file_size(AppLogger::shared().logURL());
    }
}

// On the harness's PulseAudio: the chosen microphone is unloaded in the middle of a hold and loaded
// again before it ends. Everything said into either microphone is recognised as one recording,
// and capture moves back to the chosen microphone only once the hold is over.
class CaptureContinuityOnPulse : public CaptureContinuity {
protected:
    static std::string run(const std::string& cmd) { return talvora::test::commandOutput(cmd); }
    // Writes a square wave of 16 kHz s16 samples into a pipe source's FIFO.
    static bool feed(const std::string& fifo, size_t samples) {
        std::vector<std::int16_t> data(samples);
        for (size_t i = 0; i < samples; ++i) data[i] = static_cast<std::int16_t>((i % 40) < 20 ? 6000 : -6000);
        return talvora::test::writeToFifo(fifo, data);
    }
    static void drain(const std::string& fifo) { talvora::test::drainFifo(fifo); }
    std::string loadSource() {
        return run("pactl load-module module-pipe-source source_name=" + sourceName + " file=" + fifo +
                   " format=s16le rate=16000 channels=1 2>/dev/null");
    }
    std::optional<std::uint32_t> indexOf(const std::string& name) {
        for (const auto& d : app->availableAudioDevices())
            if (d.uid == name) return d.deviceID;
        return std::nullopt;
    }

    std::string sourceName = "talvora_hold_mic_" + std::to_string(getpid());
    std::string fifo = (std::filesystem::temp_directory_path() / sourceName).string();
    std::string module;

    void TearDown() override {
        CaptureContinuity::TearDown();
        if (!module.empty()) run("pactl unload-module " + module);
        std::filesystem::remove(fifo);
    }
};

TEST_F(CaptureContinuityOnPulse, ChosenMicrophoneUnloadedAndBackMidHold) {
    TALVORA_REQUIRE(pulse);
    const std::string micFifo = std::getenv("TALVORA_TEST_MIC_FIFO");
    const std::string micSource = std::getenv("TALVORA_TEST_MIC_SOURCE");
    ASSERT_EQ(run("pactl get-default-source"), micSource);
    drain(micFifo);
    module = loadSource();
    ASSERT_FALSE(module.empty()) << "pactl load-module failed";
    prefs().save("audioDeviceUID", sourceName);
    installModel();
    auto model = loader.model(baselineRepo);
    auto s = services();
    s.audioBackend = nullptr; // the harness's PulseAudio
    app = std::make_unique<AppState>(*history, true, s);
    ASSERT_TRUE(waitUntil([&] { return app->engineState() == EngineState::ready; }, 20));
    ASSERT_TRUE(
        waitUntil([&] { return app->audioCaptureManager().isCapturing() && !app->isStartingAudioCapture(); }, 10));
    const auto first = indexOf(sourceName);
    ASSERT_TRUE(first);
    ASSERT_EQ(app->audioCaptureManager().inputDevice(), first);

    keyDown();
    ASSERT_TRUE(feed(fifo, 4 * 4096)); // into the chosen microphone
    spinFor(0.5);
    run("pactl unload-module " + module);
    module.clear();
    // Capture falls back to the system default and goes on.
    ASSERT_TRUE(waitUntil(
        [&] {
            return app->audioCaptureManager().isCapturing() &&
                   app->audioCaptureManager().inputDevice() == std::nullopt;
        },
        10));
    ASSERT_TRUE(feed(micFifo, 4 * 4096)); // into the default microphone the hold moved to
    spinFor(0.5);
    module = loadSource();
    ASSERT_FALSE(module.empty());
    ASSERT_TRUE(waitUntil([&] { return indexOf(sourceName).has_value(); }, 10));
    spinFor(0.3);
    EXPECT_EQ(app->audioCaptureManager().inputDevice(), std::nullopt) << "capture moved during the hold";
    ASSERT_TRUE(keyUpAndStored()) << logSinceStart();
    // Both microphones' audio is in the one recording (no pre-roll: nothing came before the key).
    EXPECT_EQ(model->lastSampleCount(), twoSecondsRecorded);
    EXPECT_EQ(rows()[0].text, "hello world");
    EXPECT_TRUE(waitUntil([&] { return app->audioCaptureManager().inputDevice() == indexOf(sourceName); }, 10))
        << logSinceStart();
    EXPECT_TRUE(app->audioCaptureManager().isCapturing());
}

// The chosen microphone is unloaded in the same turn of the main loop in which another one is
// chosen. Capture ends on the one chosen, which is not taken for the one that went: after
// Background Listen is switched off and on, capture records from it again.
TEST_F(CaptureContinuityOnPulse, ChosenMicrophoneUnloadedAsAnotherIsChosen) {
    TALVORA_REQUIRE(pulse);
    const std::string otherName = sourceName + "_other";
    const std::string otherFifo = fifo + "_other";
    struct Other {
        std::string module, fifo;
        ~Other() {
            if (!module.empty()) talvora::test::commandOutput("pactl unload-module " + module);
            std::filesystem::remove(fifo);
        }
    } other{run("pactl load-module module-pipe-source source_name=" + otherName + " file=" + otherFifo +
                " format=s16le rate=16000 channels=1 2>/dev/null"),
            otherFifo};
    ASSERT_FALSE(other.module.empty()) << "pactl load-module failed";
    module = loadSource();
    ASSERT_FALSE(module.empty()) << "pactl load-module failed";
    prefs().save("audioDeviceUID", sourceName);
    installModel();
    auto s = services();
    s.audioBackend = nullptr; // the harness's PulseAudio
    app = std::make_unique<AppState>(*history, true, s);
    ASSERT_TRUE(waitUntil([&] { return app->engineState() == EngineState::ready; }, 20));
    AudioCaptureManager& capture = app->audioCaptureManager();
    ASSERT_TRUE(waitUntil([&] { return capture.isCapturing() && !app->isStartingAudioCapture(); }, 10));
    ASSERT_TRUE(indexOf(otherName));
    ASSERT_EQ(capture.inputDevice(), indexOf(sourceName));

    app->setAudioDevice(otherName);
    run("pactl unload-module " + module);
    module.clear();
    auto onOther = [&] {
        return capture.isCapturing() && !app->isStartingAudioCapture() && capture.inputDevice() == indexOf(otherName);
    };
    ASSERT_TRUE(waitUntil(onOther, 10)) << logSinceStart();
    spinFor(0.5);
    EXPECT_TRUE(onOther());

    app->setEnabled(false);
    ASSERT_TRUE(waitUntil([&] { return !capture.isCapturing(); }, 10));
    app->setEnabled(true);
    ASSERT_TRUE(waitUntil([&] { return capture.isCapturing() && !app->isStartingAudioCapture(); }, 10));
    EXPECT_EQ(capture.inputDevice(), indexOf(otherName)) << logSinceStart();
    // What is said into it arrives.
    ASSERT_TRUE(feed(otherFifo, 4 * 4096));
    EXPECT_TRUE(waitUntil([&] { return capture.inputLevel() > 0.0f; }, 10));
}

} // namespace
} // namespace talvora::test
