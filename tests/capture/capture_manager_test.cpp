// The capture manager's logic over an in-process sound server: routing of chunks, the level, the
// fallbacks, the watchdog and the listener bookkeeping.
#include "base/Clock.h"
#include "base/MainThread.h"
#include "base/SerialExecutor.h"
#include "core/AppLogger.h"
#include "speech/AudioCaptureManager.h"
#include "support/Harness.h"

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

using namespace talvora;
using talvora::test::waitUntil;

namespace {

// Restarts run on the device's queue, so everything here is guarded.
class FakeBackend : public AudioInputBackend {
public:
    struct FakeStream : AudioInputStream {
        FakeBackend* owner;
        explicit FakeStream(FakeBackend* o) : owner(o) {}
        ~FakeStream() override {
            std::lock_guard<std::mutex> l(owner->mutex);
            owner->handler = nullptr;
            owner->onEnd = nullptr;
        }
    };

    mutable std::mutex mutex;
    std::vector<AudioSourceInfo> sources{{7, "mic.a", "Mic A", true, false, 1, 16000},
                                         {9, "mic.b", "Mic B", false, false, 2, 48000}};
    bool reachable = true;
    std::optional<int> failChosenOpenWith; // openStream of a chosen source fails with this code
    BlockHandler handler;
    StreamEndHandler onEnd;
    std::vector<std::optional<std::uint32_t>> opened;
    std::vector<bool> openedOnMain;
    int formatQueries = 0;
    std::map<int, std::function<void()>> listeners;
    int next = 1;

    std::optional<std::vector<AudioSourceInfo>> listSources() override {
        std::lock_guard<std::mutex> l(mutex);
        if (!reachable) return std::nullopt;
        return sources;
    }
    std::optional<AudioStreamFormat> sourceFormat(std::optional<std::uint32_t> index, std::string& error) override {
        std::lock_guard<std::mutex> l(mutex);
        ++formatQueries;
        if (!reachable) {
            error = "Cannot connect to the sound server: Connection refused";
            return std::nullopt;
        }
        for (auto& s : sources)
            if (index ? s.index == *index : s.isDefault) return AudioStreamFormat{double(s.sampleRate), s.channels};
        error = "missing";
        return std::nullopt;
    }
    std::unique_ptr<AudioInputStream> openStream(std::optional<std::uint32_t> index, BlockHandler onBlock,
                                                 std::string& error, int& code) override {
        return openWatchedStream(index, std::move(onBlock), nullptr, error, code);
    }
    std::unique_ptr<AudioInputStream> openWatchedStream(std::optional<std::uint32_t> index, BlockHandler onBlock,
                                                        StreamEndHandler end, std::string& error, int& code) override {
        std::lock_guard<std::mutex> l(mutex);
        if (!reachable) {
            error = "Cannot connect";
            code = 6;
            return nullptr;
        }
        if (index && failChosenOpenWith) {
            error = "Cannot start recording: no answer";
            code = *failChosenOpenWith;
            return nullptr;
        }
        opened.push_back(index);
        openedOnMain.push_back(isMainThread());
        handler = std::move(onBlock);
        onEnd = std::move(end);
        return std::make_unique<FakeStream>(this);
    }
    int addDeviceListListener(std::function<void()> fn) override {
        std::lock_guard<std::mutex> l(mutex);
        listeners[next] = std::move(fn);
        return next++;
    }
    void removeDeviceListListener(int token) override {
        std::lock_guard<std::mutex> l(mutex);
        listeners.erase(token);
    }
    int deviceListListenerCount() const override {
        std::lock_guard<std::mutex> l(mutex);
        return static_cast<int>(listeners.size());
    }

    void deliver(const std::vector<float>& block, double rate = 16000) {
        BlockHandler h;
        {
            std::lock_guard<std::mutex> l(mutex);
            h = handler;
        }
        ASSERT_TRUE(h);
        h(block.data(), block.size(), rate);
    }
    void fireDeviceChange() {
        std::map<int, std::function<void()>> copy;
        {
            std::lock_guard<std::mutex> l(mutex);
            copy = listeners;
        }
        for (auto& [t, fn] : copy) fn();
    }
    // The end notice of the running stream, as the server has it ready: it may reach the manager
    // after a restart has already replaced that stream.
    std::function<void(AudioStreamEnd)> pendingEnd() {
        StreamEndHandler fn;
        {
            std::lock_guard<std::mutex> l(mutex);
            fn = std::move(onEnd);
            onEnd = nullptr;
        }
        EXPECT_TRUE(fn);
        return [fn](AudioStreamEnd why) {
            if (fn) fn(why, why == AudioStreamEnd::serverLost ? "Connection terminated" : "Entity killed");
        };
    }
    // The server ends the running stream.
    void endStream(AudioStreamEnd why) { pendingEnd()(why); }
    void setReachable(bool on) {
        std::lock_guard<std::mutex> l(mutex);
        reachable = on;
    }
    size_t openCount() const {
        std::lock_guard<std::mutex> l(mutex);
        return opened.size();
    }
    std::optional<std::uint32_t> lastOpened() const {
        std::lock_guard<std::mutex> l(mutex);
        return opened.back();
    }
    int queries() const {
        std::lock_guard<std::mutex> l(mutex);
        return formatQueries;
    }
};

// Chunks arrive on the test's thread (deliver); fallbacks and failures may come from the device queue.
struct Recorder {
    std::vector<std::vector<float>> background, hold;
    std::vector<double> rms;
    mutable std::mutex mutex;
    std::vector<std::string> fallbackList, failureList;
    std::vector<std::string> fallbacks() const {
        std::lock_guard<std::mutex> l(mutex);
        return fallbackList;
    }
    std::vector<std::string> failures() const {
        std::lock_guard<std::mutex> l(mutex);
        return failureList;
    }
    void install(AudioCaptureManager& m) {
        m.setOnCaptureFailed([this](const std::string& e) {
            std::lock_guard<std::mutex> l(mutex);
            failureList.push_back(e);
        });
        m.setOnBackgroundAudio([this](const std::vector<float>& s, double r) {
            background.push_back(s);
            rms.push_back(r);
        });
        m.setOnHoldAudioChunk([this](const std::vector<float>& s) { hold.push_back(s); });
        m.setOnDeviceFallback([this](const std::string& msg) {
            std::lock_guard<std::mutex> l(mutex);
            fallbackList.push_back(msg);
        });
    }
};

} // namespace

TEST(CaptureManager, ChunksGoToHoldOrBackgroundAndAlwaysToTheRing) {
    FakeBackend backend;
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

// A second hold soon after the first begins with what came after the first one's end, never with
// what the first already delivered; an endHold without a hold keeps the pre-roll.
TEST(CaptureManager, TheNextHoldsPrerollHoldsNothingTheLastHoldDelivered) {
    FakeBackend backend;
    ManualClock clock;
    AudioCaptureManager m(1.0, &backend, &clock);
    m.start();
    const std::vector<float> before(4096, 0.1f), first(4096, 0.2f), after(4096, 0.3f);
    backend.deliver(before);
    m.beginHold();
    backend.deliver(first);
    ASSERT_EQ(m.endHold().size(), 8192u);
    EXPECT_TRUE(m.beginHold().empty()); // at once: no pre-roll at all
    m.endHold();
    backend.deliver(after);
    EXPECT_TRUE(m.endHold().empty());
    EXPECT_EQ(m.beginHold(), after); // within a second: only the audio since
    EXPECT_EQ(m.endHold(), after);
}

TEST(CaptureManager, LevelIsScaledRmsOfTheLatestChunkAndZeroAfterStop) {
    FakeBackend backend;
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
    for (int i = 0; i < 4; ++i) m.handleAudioBuffer(std::vector<float>(512, 0.02f * (i + 1)).data(), 512);
    talvora::test::spinFor(0.05);
    EXPECT_EQ(updates, 2);
    EXPECT_NEAR(m.inputLevel(), 0.64f, 1e-5); // the chunk that triggered: 0.08 x 8

    m.stop(false);
    EXPECT_EQ(m.inputLevel(), 0.0f);

    // An update posted just before a stop lands after it and must not light the meter again.
    m.start();
    backend.deliver(std::vector<float>(4096, 0.1f));
    m.stop(false);
    talvora::test::spinFor(0.05);
    EXPECT_EQ(m.inputLevel(), 0.0f);
}

// Holds begin and end while chunks stream in on another thread: every recording is the samples
// in the order they came, none missing between the pre-roll and the hold's own, none twice.
TEST(CaptureManager, AHoldBeginningWhileAChunkArrivesHasItExactlyOnce) {
    FakeBackend backend;
    ManualClock clock;
    AudioCaptureManager m(0.05, &backend, &clock); // an 800-sample pre-roll
    m.start();
    std::atomic<bool> done{false};
    std::atomic<long> delivered{0};
    std::thread deliverer([&] {
        std::vector<float> chunk(16);
        float next = 0; // counts stay exact in a float up to 2^24; they start over at 0 before that
        while (!done.load()) {
            for (auto& v : chunk) v = next++;
            backend.deliver(chunk);
            delivered.fetch_add(1);
            if (next > 8e6f) next = 0;
        }
    });
    auto letChunksIn = [&](long n) {
        const long until = delivered.load() + n;
        while (delivered.load() < until) std::this_thread::yield();
    };
    int checked = 0, broken = 0;
    for (int i = 0; i < 3000; ++i) {
        letChunksIn(2); // the end of a hold empties the pre-roll: a few chunks come in before the next
        const size_t preroll = m.beginHold().size();
        letChunksIn(2);
        const std::vector<float> recording = m.endHold();
        for (size_t k = 1; k < recording.size(); ++k)
            if (recording[k] != recording[k - 1] + 1 && recording[k] != 0) {
                ++broken;
                break;
            }
        checked += preroll > 0 && recording.size() > preroll; // a seam between the two
    }
    done = true;
    deliverer.join();
    EXPECT_GT(checked, 2500);
    EXPECT_EQ(broken, 0);
}

TEST(CaptureManager, StopEmptiesThePrerollKeepsTheHoldAndClearsOnlyTheRightCallbacks) {
    FakeBackend backend;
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
    EXPECT_TRUE(m.onBackgroundAudio() && m.onHoldAudioChunk() && m.onDeviceFallback());
    // The hold goes on across a stop and a start: only endHold ends it.
    m.start();
    backend.deliver(std::vector<float>(4096, 0.4f));
    EXPECT_EQ(rec.hold.size(), 2u);
    EXPECT_EQ(rec.background.size(), 1u);
    EXPECT_EQ(m.endHold().size(), 3u * 4096);

    m.stop(false);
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
    FakeBackend backend;
    ManualClock clock;
    AudioCaptureManager m(1.0, &backend, &clock);
    Recorder rec;
    rec.install(m);
    m.setInputDevice(42);
    m.start();
    ASSERT_EQ(rec.fallbacks(), std::vector<std::string>{"Selected microphone is unavailable. Using system default."});
    EXPECT_EQ(backend.lastOpened(), std::nullopt);
    EXPECT_EQ(m.inputDevice(), std::nullopt);
    m.stop(false);
    m.start(); // the next start uses the default silently
    EXPECT_EQ(rec.fallbacks().size(), 1u);
}

TEST(CaptureManager, DisconnectedDeviceRestartsOnDefaultKeepingCallbacks) {
    FakeBackend backend;
    ManualClock clock;
    SerialExecutor queue("test.capture"); // the device's queue: restarts run there
    AudioCaptureManager m(1.0, &backend, &clock);
    m.setDeviceQueue(&queue);
    Recorder rec;
    rec.install(m);
    m.setInputDevice(9);
    m.start();
    EXPECT_EQ(backend.lastOpened(), std::optional<std::uint32_t>(9));
    EXPECT_EQ(backend.deviceListListenerCount(), 1);

    backend.fireDeviceChange(); // device 9 still there: nothing
    queue.drain();
    EXPECT_TRUE(rec.fallbacks().empty());

    {
        std::lock_guard<std::mutex> l(backend.mutex);
        backend.sources.pop_back();
    }
    auto killFirstStream = backend.pendingEnd();
    backend.fireDeviceChange();
    killFirstStream(AudioStreamEnd::sourceLost); // the server kills the stream too: one message
    // Both are looked at on the device queue.
    queue.drain();
    ASSERT_EQ(rec.fallbacks(), std::vector<std::string>{"Microphone disconnected. Switched to system default."});
    ASSERT_TRUE(waitUntil([&] { return backend.openCount() == 2 && m.isCapturing(); }, 2.0));
    talvora::test::spinFor(0.05);
    EXPECT_EQ(backend.openCount(), 2u);
    EXPECT_EQ(backend.lastOpened(), std::nullopt);
    EXPECT_FALSE(backend.openedOnMain.back()); // the restart waits on the server off the main thread
    EXPECT_EQ(rec.fallbacks().size(), 1u);
    EXPECT_EQ(backend.deviceListListenerCount(), 1);
    backend.deliver(std::vector<float>(4096, 0.1f));
    EXPECT_EQ(rec.background.size(), 1u);
}

// The source a hold records from goes away: the restart on the default source keeps what the
// hold has recorded, and the new stream goes on filling it.
TEST(CaptureManager, HoldSurvivesTheRestartAfterItsSourceIsLost) {
    FakeBackend backend;
    ManualClock clock;
    SerialExecutor queue("test.capture"); // the device's queue: restarts run there
    AudioCaptureManager m(1.0, &backend, &clock);
    m.setDeviceQueue(&queue);
    Recorder rec;
    rec.install(m);
    m.setInputDevice(9);
    m.start();
    backend.deliver(std::vector<float>(4096, 0.1f), 48000); // pre-roll
    const size_t preroll = m.beginHold().size();
    ASSERT_GT(preroll, 0u);
    backend.deliver(std::vector<float>(4096, 0.2f), 48000);
    {
        std::lock_guard<std::mutex> l(backend.mutex);
        backend.sources.pop_back();
    }
    backend.endStream(AudioStreamEnd::sourceLost);
    ASSERT_TRUE(waitUntil([&] { return backend.openCount() == 2 && m.isCapturing(); }, 2.0));
    EXPECT_EQ(backend.lastOpened(), std::nullopt);
    backend.deliver(std::vector<float>(4096, 0.3f));
    const auto recording = m.endHold();
    ASSERT_EQ(rec.hold.size(), 2u);
    EXPECT_EQ(recording.size(), preroll + rec.hold[0].size() + 4096);
    EXPECT_EQ(recording.back(), 0.3f);
    EXPECT_EQ(rec.background.size(), 1u); // only the chunk before the hold
}

TEST(CaptureManager, WatchdogFiresOnlyForASilentChosenDevice) {
    FakeBackend backend;
    ManualClock clock;
    SerialExecutor queue("test.capture"); // the device's queue: restarts run there
    AudioCaptureManager m(1.0, &backend, &clock);
    m.setDeviceQueue(&queue);
    Recorder rec;
    rec.install(m);

    // The default device has no watchdog.
    m.start();
    clock.advance(5);
    EXPECT_TRUE(rec.fallbacks().empty());
    m.stop(false);

    // A chosen device that delivers in time is left alone.
    m.setInputDevice(9);
    m.start();
    backend.deliver(std::vector<float>(4096, 0.0f), 48000);
    clock.advance(2);
    EXPECT_TRUE(rec.fallbacks().empty());
    m.stop(false);

    // One that stays silent for 1.5 s is given up.
    m.start();
    ASSERT_TRUE(waitUntil([&] { return clock.pendingTimers() == 1; }, 2.0)); // armed on the main thread
    clock.advance(1.4);
    EXPECT_TRUE(rec.fallbacks().empty());
    const size_t opens = backend.openCount();
    clock.advance(0.2);
    queue.drain(); // given up on the device queue
    ASSERT_EQ(rec.fallbacks(), std::vector<std::string>{"Microphone not responding. Switched to system default."});
    ASSERT_TRUE(waitUntil([&] { return backend.openCount() == opens + 1 && m.isCapturing(); }, 2.0));
    EXPECT_EQ(backend.lastOpened(), std::nullopt);
    EXPECT_FALSE(backend.openedOnMain.back());
    EXPECT_EQ(m.inputDevice(), std::nullopt);
}

TEST(CaptureManager, StartErrorsAndRepeatedStarts) {
    FakeBackend backend;
    ManualClock clock;
    AudioCaptureManager m(1.0, &backend, &clock);
    backend.setReachable(false);
    try {
        m.start();
        FAIL() << "start should fail";
    } catch (const AudioCaptureError& e) {
        EXPECT_EQ(e.domain(), "PulseAudio");
        EXPECT_NE(std::string(e.what()).find("sound server"), std::string::npos);
    }
    EXPECT_FALSE(m.isCapturing());
    EXPECT_EQ(backend.deviceListListenerCount(), 0);

    backend.setReachable(true);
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
    EXPECT_EQ(backend.openCount(), 1u);
    for (int i = 0; i < 3; ++i) {
        m.stop(false);
        m.start();
    }
    EXPECT_EQ(backend.deviceListListenerCount(), 1);
}

TEST(CaptureManager, FailedSelectionOfTheChosenSourceShowsOnlyARealServerCode) {
    struct Case {
        int code;
        const char* message;
    };
    for (Case c : {Case{25, "Selected microphone unavailable (error 25). Using system default."},
                   Case{0, "Selected microphone unavailable. Using system default."}}) {
        FakeBackend backend;
        backend.failChosenOpenWith = c.code;
        ManualClock clock;
        AudioCaptureManager m(1.0, &backend, &clock);
        Recorder rec;
        rec.install(m);
        m.setInputDevice(9);
        m.start();
        EXPECT_EQ(rec.fallbacks(), std::vector<std::string>{c.message});
        EXPECT_TRUE(m.isCapturing());
        EXPECT_EQ(backend.lastOpened(), std::nullopt);
    }
}

TEST(CaptureManager, LogLinesGiveTheSourcesRealChannelCount) {
    FakeBackend backend;
    ManualClock clock;
    AudioCaptureManager m(1.0, &backend, &clock);
    m.setInputDevice(9); // two channels at 48 kHz
    m.start();
    backend.deliver(std::vector<float>(4096, 0.1f), 48000);
    m.stop(false);
    AppLogger::shared().flush();
    std::ifstream f(AppLogger::shared().logURL());
    std::stringstream text;
    text << f.rdbuf();
    EXPECT_NE(text.str().find("AudioCapture.handleNativeBuffer: first buffer — format=float32 48000.0 Hz 2 ch "
                              "sampleRate=48000.0 ch=2 frames=4096 deviceID=9"),
              std::string::npos);
    EXPECT_NE(text.str().find("AudioCapture: created converter 48000.0Hz → 16000.0Hz (ch: 2 → 1)"), std::string::npos);
}

// The server kills the stream of the default source (unplugged, module unloaded): capture follows
// the default to its replacement and says so, as for a chosen device, off the main thread.
TEST(CaptureManager, LostDefaultSourceRestartsOnItsReplacement) {
    FakeBackend backend;
    ManualClock clock;
    SerialExecutor queue("test.capture"); // the device's queue: restarts run there
    AudioCaptureManager m(1.0, &backend, &clock);
    m.setDeviceQueue(&queue);
    Recorder rec;
    rec.install(m);
    m.start();
    {
        std::lock_guard<std::mutex> l(backend.mutex);
        backend.sources.erase(backend.sources.begin());
        backend.sources[0].isDefault = true; // the server's new default: mic B
    }
    backend.endStream(AudioStreamEnd::sourceLost);
    ASSERT_TRUE(waitUntil([&] { return backend.openCount() == 2 && m.isCapturing(); }, 2.0));
    EXPECT_EQ(rec.fallbacks(), std::vector<std::string>{"Microphone disconnected. Switched to system default."});
    EXPECT_EQ(backend.lastOpened(), std::nullopt);
    EXPECT_FALSE(backend.openedOnMain.back());
    EXPECT_EQ(backend.deviceListListenerCount(), 1);
    backend.deliver(std::vector<float>(4096, 0.1f), 48000);
    EXPECT_EQ(rec.background.size(), 1u); // the same callbacks, from the new source
    EXPECT_TRUE(rec.failures().empty());
}

// The connection breaks: isCapturing turns false, the manager reconnects once the server answers
// again, and when it never does it tells the owner and leaves the retry to it. A stop ends a
// restart that is still waiting.
TEST(CaptureManager, LostServerIsReconnectedOrReportedToTheOwner) {
    FakeBackend backend;
    ManualClock clock;
    SerialExecutor queue("test.capture"); // the device's queue: restarts run there
    AudioCaptureManager m(1.0, &backend, &clock);
    m.setDeviceQueue(&queue);
    Recorder rec;
    rec.install(m);
    m.start();
    auto retryArmed = [&] { return waitUntil([&] { return clock.pendingTimers() == 1; }, 2.0); };

    // A server that restarts.
    backend.setReachable(false);
    backend.endStream(AudioStreamEnd::serverLost);
    ASSERT_TRUE(retryArmed());
    EXPECT_FALSE(m.isCapturing());
    backend.setReachable(true);
    clock.advance(AudioCaptureManager::restartRetrySeconds);
    ASSERT_TRUE(waitUntil([&] { return m.isCapturing(); }, 2.0));
    EXPECT_EQ(backend.openCount(), 2u);
    EXPECT_TRUE(rec.fallbacks().empty()); // the same microphone: nothing to tell the user
    backend.deliver(std::vector<float>(4096, 0.1f));
    EXPECT_EQ(rec.background.size(), 1u);

    // A server that stays away.
    backend.setReachable(false);
    backend.endStream(AudioStreamEnd::serverLost);
    for (int i = 1; i < AudioCaptureManager::restartAttempts; ++i) {
        ASSERT_TRUE(retryArmed()) << i;
        EXPECT_TRUE(rec.failures().empty());
        clock.advance(AudioCaptureManager::restartRetrySeconds);
    }
    ASSERT_TRUE(waitUntil([&] { return !rec.failures().empty(); }, 2.0));
    EXPECT_EQ(rec.failures(), std::vector<std::string>{"Cannot connect to the sound server: Connection refused"});
    EXPECT_FALSE(m.isCapturing());
    EXPECT_EQ(clock.pendingTimers(), 0u);
    EXPECT_EQ(backend.deviceListListenerCount(), 0);
    backend.setReachable(true);
    m.start(); // the owner's retry
    EXPECT_TRUE(m.isCapturing());

    // The owner stops while a restart waits for the server.
    backend.setReachable(false);
    backend.endStream(AudioStreamEnd::serverLost);
    ASSERT_TRUE(retryArmed());
    m.stop(false);
    backend.setReachable(true);
    clock.advance(5);
    talvora::test::spinFor(0.05);
    EXPECT_FALSE(m.isCapturing());
    EXPECT_EQ(backend.openCount(), 3u);
    EXPECT_EQ(rec.failures().size(), 1u);
}

// A sound server that restarts hands its indexes out anew. The reconnection records from the
// chosen microphone under its new index, never from whatever source the old number names now
// (here the monitor of an output); a chosen microphone that did not come back is given up.
TEST(CaptureManager, ReconnectionFindsTheChosenSourceByItsName) {
    const AudioSourceInfo micA{7, "mic.a", "Mic A", true, false, 1, 16000};
    const AudioSourceInfo monitor{9, "out.monitor", "Monitor of Speakers", false, true, 2, 48000};
    const AudioSourceInfo micBNow{12, "mic.b", "Mic B", false, false, 2, 48000};
    struct Case {
        const char* name;
        std::vector<AudioSourceInfo> afterRestart;
        std::optional<std::uint32_t> recordsFrom;
        std::vector<std::string> fallbacks;
    };
    const Case cases[] = {
        {"the chosen microphone has a new index", {monitor, micA, micBNow}, 12, {}},
        {"the chosen microphone is gone",
         {monitor, micA},
         std::nullopt,
         {"Selected microphone is unavailable. Using system default."}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeBackend backend;
        ManualClock clock;
        SerialExecutor queue("test.capture"); // the device's queue: restarts run there
        AudioCaptureManager m(1.0, &backend, &clock);
        m.setDeviceQueue(&queue);
        Recorder rec;
        rec.install(m);
        m.setInputDevice(9); // mic B before the restart
        m.start();
        ASSERT_EQ(backend.lastOpened(), std::optional<std::uint32_t>(9));
        backend.deliver(std::vector<float>(4096, 0.1f), 48000);
        clock.advance(AudioCaptureManager::bufferTimeoutSeconds + 0.1); // the watchdog has nothing to say
        ASSERT_TRUE(waitUntil([&] { return clock.pendingTimers() == 0; }, 2.0));

        backend.setReachable(false);
        backend.endStream(AudioStreamEnd::serverLost);
        ASSERT_TRUE(waitUntil([&] { return clock.pendingTimers() == 1; }, 2.0));
        {
            std::lock_guard<std::mutex> l(backend.mutex);
            backend.sources = c.afterRestart;
        }
        backend.setReachable(true);
        clock.advance(AudioCaptureManager::restartRetrySeconds);
        ASSERT_TRUE(waitUntil([&] { return m.isCapturing(); }, 2.0));
        EXPECT_EQ(backend.lastOpened(), c.recordsFrom);
        EXPECT_EQ(m.inputDevice(), c.recordsFrom);
        EXPECT_EQ(rec.fallbacks(), c.fallbacks);
        m.stop(true);
    }
}

// The owner's steps and the manager's own restarts share the device queue and run in the order
// they reach it: a stop behind the restart after a lost source leaves capture stopped, the lost
// stream's notice behind a stop starts nothing, and a move to another source, before or after the
// restart, ends on that source.
TEST(CaptureManager, RestartsTakeTheirTurnWithTheOwnersStepsOnTheDeviceQueue) {
    struct Case {
        const char* name;
        bool noticeFirst;                    // the lost stream's notice reaches the queue before the owner's step
        std::optional<std::uint32_t> moveTo; // the owner's step: a move to this source, or a stop
        std::optional<std::uint32_t> recordsFrom;
        std::optional<std::uint32_t> chosenAfter;
        bool capturing;
        size_t opens;
        size_t fallbacks;
    };
    const Case cases[] = {
        {"a stop behind the restart", true, std::nullopt, std::nullopt, std::nullopt, false, 2, 1},
        {"the notice behind a stop", false, std::nullopt, std::nullopt, 9, false, 1, 0},
        {"a move behind the restart", true, 11, 11, 11, true, 3, 1},
        {"the notice behind a move", false, 11, 11, 11, true, 2, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeBackend backend;
        backend.sources.push_back({11, "mic.c", "Mic C", false, false, 1, 16000});
        ManualClock clock;
        SerialExecutor queue("test.capture");
        AudioCaptureManager m(1.0, &backend, &clock);
        m.setDeviceQueue(&queue);
        Recorder rec;
        rec.install(m);
        queue
            .submit([&] {
                m.setInputDevice(9);
                m.start();
            })
            .get();
        backend.deliver(std::vector<float>(4096, 0.1f), 48000);
        ASSERT_EQ(backend.lastOpened(), std::optional<std::uint32_t>(9));

        // The queue is busy (a step that takes its time) while the source goes and the owner acts.
        std::promise<void> busy;
        queue.post([done = busy.get_future().share()] { done.wait(); });
        {
            std::lock_guard<std::mutex> l(backend.mutex);
            backend.sources.erase(backend.sources.begin() + 1); // mic B
        }
        auto notice = backend.pendingEnd();
        auto ownersStep = [&] {
            queue.post([&] {
                m.stop(false);
                if (!c.moveTo) return;
                m.setInputDevice(c.moveTo);
                m.start();
            });
        };
        if (c.noticeFirst) {
            notice(AudioStreamEnd::sourceLost);
            ownersStep();
        } else {
            ownersStep();
            notice(AudioStreamEnd::sourceLost);
        }
        busy.set_value();
        queue.drain();

        EXPECT_EQ(m.isCapturing(), c.capturing);
        EXPECT_EQ(backend.openCount(), c.opens);
        if (c.capturing) EXPECT_EQ(backend.lastOpened(), c.recordsFrom);
        EXPECT_EQ(m.inputDevice(), c.chosenAfter);
        EXPECT_EQ(rec.fallbacks().size(), c.fallbacks);
        EXPECT_EQ(backend.deviceListListenerCount(), c.capturing ? 1 : 0);
        EXPECT_TRUE(rec.failures().empty());
    }
}
