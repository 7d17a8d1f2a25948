// The capture manager's logic over an in-process sound server: routing of chunks, the level, the
// fallbacks, the watchdog and the listener bookkeeping.
#include "base/Clock.h"
#include "speech/AudioCaptureManager.h"
#include "support/FakeAudioBackend.h"
#include "support/Harness.h"

#include <gtest/gtest.h>

#include <map>

using namespace talvora;
using talvora::test::waitUntil;

namespace {

struct Recorder {
    std::vector<std::vector<float>> background, hold;
    std::vector<double> rms;
    std::vector<std::string> fallbacks;
    void install(AudioCaptureManager& m) {
        m.setOnBackgroundAudio([this](const std::vector<float>& s, double r) {
            background.push_back(s);
            rms.push_back(r);
        });
        m.setOnHoldAudioChunk([this](const std::vector<float>& s) { hold.push_back(s); });
        m.setOnDeviceFallback([this](const std::string& msg) { fallbacks.push_back(msg); });
    }
};

} // namespace

TEST(CaptureManager, ChunksGoToHoldOrBackgroundAndAlwaysToTheRing) {
    test::FakeAudioBackend backend;
    ManualClock clock;
    AudioCaptureManager m(1.0, &backend, &clock);
    Recorder rec;
    rec.install(m);
    m.start();
    ASSERT_TRUE(m.isCapturing());
    EXPECT_TRUE(m.beginHold().empty()); // nothing arrived yet
    m.endHold();

    std::vector<float> a(4096, 0.1f), b(4096, 0.2f);
    backend.deliver(a);
    ASSERT_EQ(rec.background.size(), 1u);
    EXPECT_EQ(rec.background[0], a); // 16 kHz: the block itself, full length
    EXPECT_NEAR(rec.rms[0], 0.1, 1e-6);

    auto preroll = m.beginHold();
    EXPECT_EQ(preroll, a);
    backend.deliver(b);
    EXPECT_EQ(rec.background.size(), 1u); // not during a hold
    ASSERT_EQ(rec.hold.size(), 1u);
    EXPECT_EQ(rec.hold[0], b);
    auto recording = m.endHold();
    ASSERT_EQ(recording.size(), 8192u);
    EXPECT_EQ(recording.front(), 0.1f);
    EXPECT_EQ(recording.back(), 0.2f);
    EXPECT_TRUE(m.endHold().empty()); // no hold running

    // Setting the pre-roll drops what was buffered.
    m.setPrerollDuration(0.5);
    EXPECT_TRUE(m.beginHold().empty());
    m.endHold();

    // An empty chunk still reaches the callback and changes nothing.
    m.handleAudioBuffer(nullptr, 0);
    EXPECT_EQ(rec.background.size(), 2u);
    EXPECT_TRUE(rec.background.back().empty());
}

TEST(CaptureManager, LevelIsScaledRmsOfTheLatestChunkAndZeroAfterStop) {
    test::FakeAudioBackend backend;
    ManualClock clock;
    AudioCaptureManager m(1.0, &backend, &clock);
    m.start();
    struct Case {
        float amplitude;
        float level;
    };
    for (Case c : {Case{0.05f, 0.4f}, Case{0.125f, 1.0f}, Case{0.5f, 1.0f}, Case{0.01f, 0.08f}}) {
        backend.deliver(std::vector<float>(4096, c.amplitude)); // a constant has rms == amplitude
        ASSERT_TRUE(waitUntil([&] { return std::abs(m.inputLevel() - c.level) < 1e-5; }, 2.0)) << c.amplitude;
    }
    // 512-sample chunks: only every second one updates the level.
    int updates = 0;
    QObject::connect(&m, &AudioCaptureManager::inputLevelChanged, [&](float) { ++updates; });
    for (int i = 0; i < 4; ++i)
        m.handleAudioBuffer(std::vector<float>(512, 0.02f * (i + 1)).data(), 512);
    talvora::test::spinFor(0.05);
    EXPECT_EQ(updates, 2);
    EXPECT_NEAR(m.inputLevel(), 0.64f, 1e-5); // the chunk that triggered: 0.08 x 8

    m.stop(false);
    EXPECT_EQ(m.inputLevel(), 0.0f);
}

TEST(CaptureManager, StopEmptiesBuffersAndClearsOnlyTheRightCallbacks) {
    test::FakeAudioBackend backend;
    ManualClock clock;
    AudioCaptureManager m(1.0, &backend, &clock);
    Recorder rec;
    rec.install(m);
    m.start();
    backend.deliver(std::vector<float>(4096, 0.3f));
    m.beginHold();
    backend.deliver(std::vector<float>(4096, 0.3f));
    m.stop(false);
    EXPECT_FALSE(m.isCapturing());
    EXPECT_TRUE(m.endHold().empty()); // a stop during a hold empties it
    EXPECT_TRUE(m.onBackgroundAudio() && m.onHoldAudioChunk() && m.onDeviceFallback());

    m.start();
    EXPECT_TRUE(m.beginHold().empty()); // the ring was emptied
    m.endHold();
    m.stop(true);
    EXPECT_FALSE(m.onBackgroundAudio());
    EXPECT_FALSE(m.onDeviceFallback());
    EXPECT_TRUE(m.onHoldAudioChunk());
    m.stop(true); // not capturing: nothing
}

TEST(CaptureManager, UnavailableChosenDeviceFallsBackOnceAtStart) {
    test::FakeAudioBackend backend;
    ManualClock clock;
    AudioCaptureManager m(1.0, &backend, &clock);
    Recorder rec;
    rec.install(m);
    m.setInputDevice(42);
    m.start();
    ASSERT_EQ(rec.fallbacks, std::vector<std::string>{"Selected microphone is unavailable. Using system default."});
    EXPECT_EQ(backend.opened.back(), std::nullopt);
    EXPECT_EQ(m.inputDevice(), std::nullopt);
    m.stop(false);
    m.start(); // the next start uses the default silently
    EXPECT_EQ(rec.fallbacks.size(), 1u);
}

TEST(CaptureManager, DisconnectedDeviceRestartsOnDefaultKeepingCallbacks) {
    test::FakeAudioBackend backend;
    ManualClock clock;
    AudioCaptureManager m(1.0, &backend, &clock);
    Recorder rec;
    rec.install(m);
    m.setInputDevice(9);
    m.start();
    EXPECT_EQ(backend.opened.back(), std::optional<std::uint32_t>(9));
    EXPECT_EQ(backend.deviceListListenerCount(), 1);

    backend.fireDeviceChange(); // device 9 still there: nothing
    EXPECT_TRUE(rec.fallbacks.empty());

    backend.sources.pop_back();
    backend.fireDeviceChange();
    ASSERT_EQ(rec.fallbacks, std::vector<std::string>{"Microphone disconnected. Switched to system default."});
    ASSERT_TRUE(waitUntil([&] { return backend.opened.size() == 2; }, 2.0));
    EXPECT_EQ(backend.opened.back(), std::nullopt);
    EXPECT_TRUE(m.isCapturing());
    EXPECT_EQ(backend.deviceListListenerCount(), 1);
    backend.deliver(std::vector<float>(4096, 0.1f));
    EXPECT_EQ(rec.background.size(), 1u);
}

TEST(CaptureManager, WatchdogFiresOnlyForASilentChosenDevice) {
    test::FakeAudioBackend backend;
    ManualClock clock;
    AudioCaptureManager m(1.0, &backend, &clock);
    Recorder rec;
    rec.install(m);

    // The default device has no watchdog.
    m.start();
    clock.advance(5);
    EXPECT_TRUE(rec.fallbacks.empty());
    m.stop(false);

    // A chosen device that delivers in time is left alone.
    m.setInputDevice(9);
    m.start();
    backend.deliver(std::vector<float>(4096, 0.0f), 48000);
    clock.advance(2);
    EXPECT_TRUE(rec.fallbacks.empty());
    m.stop(false);

    // One that stays silent for 1.5 s is given up.
    m.start();
    clock.advance(1.4);
    EXPECT_TRUE(rec.fallbacks.empty());
    clock.advance(0.2);
    ASSERT_EQ(rec.fallbacks, std::vector<std::string>{"Microphone not responding. Switched to system default."});
    EXPECT_EQ(backend.opened.back(), std::nullopt);
    EXPECT_TRUE(m.isCapturing());
    EXPECT_EQ(m.inputDevice(), std::nullopt);
}

TEST(CaptureManager, StartErrorsAndRepeatedStarts) {
    test::FakeAudioBackend backend;
    ManualClock clock;
    AudioCaptureManager m(1.0, &backend, &clock);
    backend.reachable = false;
    try {
        m.start();
        FAIL() << "start should fail";
    } catch (const AudioCaptureError& e) {
        EXPECT_EQ(e.domain(), "PulseAudio");
        EXPECT_NE(std::string(e.what()).find("sound server"), std::string::npos);
    }
    EXPECT_FALSE(m.isCapturing());
    EXPECT_EQ(backend.deviceListListenerCount(), 0);

    backend.reachable = true;
    backend.sources[0].sampleRate = 0;
    try {
        m.start();
        FAIL() << "start should fail";
    } catch (const AudioCaptureError& e) {
        EXPECT_EQ(e.domain(), "AudioCapture");
        EXPECT_EQ(e.code(), 2);
        EXPECT_STREQ(e.what(), "No valid format (sampleRate=0.0 ch=1)");
    }
    backend.sources[0].sampleRate = 16000;
    m.start();
    m.start(); // already capturing: nothing
    EXPECT_EQ(backend.opened.size(), 1u);
    for (int i = 0; i < 3; ++i) {
        m.stop(false);
        m.start();
    }
    EXPECT_EQ(backend.deviceListListenerCount(), 1);
}
