// Capture on the harness's PulseAudio server: its FIFO-fed microphone and pipe sources of our own.
#include "base/SerialExecutor.h"
#include "core/AppLogger.h"
#include "platform/pulse/PulseAudioBackend.h"
#include "speech/AudioCaptureManager.h"
#include "support/Harness.h"
#include "support/PulseTestTools.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>

#include <atomic>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <mutex>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

using namespace talvora;
using talvora::test::waitUntil;

namespace {

std::string run(const std::string& cmd) { return talvora::test::commandOutput(cmd); }
bool feed(const std::string& fifo, const std::vector<std::int16_t>& samples) {
    return talvora::test::writeToFifo(fifo, samples);
}
void drain(const std::string& fifo) { talvora::test::drainFifo(fifo); }

std::optional<std::uint32_t> sourceIndex(AudioInputBackend& b, const std::string& name) {
    auto list = b.listSources();
    if (list)
        for (auto& s : *list)
            if (s.name == name) return s.index;
    return std::nullopt;
}

// A pipe source of the test's own, unloaded at the end unless the test did so.
struct PipeSource {
    std::string name, fifo, module;
    PipeSource(const std::string& n, int rate) : name(n) {
        fifo = (std::filesystem::temp_directory_path() / ("talvora-" + n + "-" + std::to_string(getpid()))).string();
        module = run("pactl load-module module-pipe-source source_name=" + n + " file=" + fifo +
                     " format=s16le rate=" + std::to_string(rate) + " channels=1 2>/dev/null");
    }
    void unload() {
        if (!module.empty()) run("pactl unload-module " + module);
        module.clear();
    }
    ~PipeSource() {
        unload();
        std::filesystem::remove(fifo);
    }
};

struct Collected {
    std::mutex mutex;
    std::vector<float> samples;
    std::vector<size_t> sizes;
    std::vector<std::string> fallbacks;
    std::vector<std::string> failures;
    void install(AudioCaptureManager& m) {
        m.setOnCaptureFailed([this](const std::string& e) {
            std::lock_guard<std::mutex> l(mutex);
            failures.push_back(e);
        });
        m.setOnBackgroundAudio([this](const std::vector<float>& s, double) {
            std::lock_guard<std::mutex> l(mutex);
            samples.insert(samples.end(), s.begin(), s.end());
            sizes.push_back(s.size());
        });
        m.setOnDeviceFallback([this](const std::string& msg) {
            std::lock_guard<std::mutex> l(mutex);
            fallbacks.push_back(msg);
        });
    }
    size_t count() {
        std::lock_guard<std::mutex> l(mutex);
        return samples.size();
    }
    std::vector<std::string> messages() {
        std::lock_guard<std::mutex> l(mutex);
        return fallbacks;
    }
    std::vector<std::string> failed() {
        std::lock_guard<std::mutex> l(mutex);
        return failures;
    }
};

std::vector<std::int16_t> pattern(size_t n) {
    std::vector<std::int16_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<std::int16_t>((static_cast<int>(i) * 7919) % 65536 - 32768);
    return v;
}

const char* micFifo() { return std::getenv("TALVORA_TEST_MIC_FIFO"); }

// Starts a program with the environment changed as given (NAME=value entries replace NAME).
pid_t spawnWith(std::vector<std::string> args, const std::vector<std::string>& overrides) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        const std::string kv = *e;
        bool replaced = false;
        for (const auto& o : overrides)
            replaced = replaced || kv.compare(0, o.find('=') + 1, o, 0, o.find('=') + 1) == 0;
        if (!replaced) env.push_back(kv);
    }
    env.insert(env.end(), overrides.begin(), overrides.end());
    auto pointers = [](std::vector<std::string>& v) {
        std::vector<char*> p;
        for (auto& x : v) p.push_back(x.data());
        p.push_back(nullptr);
        return p;
    };
    auto argv = pointers(args);
    auto envp = pointers(env);
    pid_t pid = 0;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), envp.data()) != 0) return 0;
    return pid;
}

void stopProcess(pid_t& pid) {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
    pid = 0;
}

// A PulseAudio server of the test's own (the harness's one must stay up for everyone), with one
// FIFO-fed microphone as its default source, that the test can stop and start again at the same
// address. It is kept off the harness's session bus, where that server holds the sound server's
// name. Stopped by its pid.
class PrivateServer {
public:
    PrivateServer() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "talvora-pa-XXXXXX").string();
        if (!mkdtemp(tmpl.data())) return;
        dir_ = tmpl;
        std::filesystem::create_directories(dir_ + "/runtime");
        std::filesystem::create_directories(dir_ + "/state");
        std::filesystem::permissions(dir_ + "/runtime", std::filesystem::perms::owner_all);
        writeFile(dir_ + "/server.pa", "load-module module-native-protocol-unix socket=" + dir_ +
                                           "/native auth-anonymous=1\n"
                                           "load-module module-pipe-source source_name=private_mic file=" +
                                           dir_ +
                                           "/mic.fifo format=s16le rate=16000 channels=1\n"
                                           "set-default-source private_mic\n");
    }
    ~PrivateServer() {
        stop();
        std::error_code ec;
        if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
    }
    std::string address() const { return "unix:" + dir_ + "/native"; }
    std::string fifo() const { return dir_ + "/mic.fifo"; }

    // Starts the server and waits until it lists its microphone.
    bool start() {
        if (dir_.empty()) return false;
        pid_ = spawnWith({"pulseaudio", "-n", "-F", dir_ + "/server.pa", "--daemonize=no", "--system=false",
                          "--exit-idle-time=-1", "--disallow-exit", "--use-pid-file=false", "--realtime=false",
                          "--high-priority=false", "--log-target=file:" + dir_ + "/server.log"},
                         {"PULSE_RUNTIME_PATH=" + dir_ + "/runtime", "PULSE_STATE_PATH=" + dir_ + "/state",
                          "DBUS_SESSION_BUS_ADDRESS=unix:path=" + dir_ + "/no-bus"});
        if (pid_ <= 0) return false;
        PulseAudioBackend probe(address());
        return waitUntil(
            [&] {
                auto list = probe.listSources();
                if (list)
                    for (auto& src : *list)
                        if (src.name == "private_mic") return true;
                return false;
            },
            10.0);
    }
    void stop() { stopProcess(pid_); }

private:
    static void writeFile(const std::string& path, const std::string& text) {
        std::FILE* f = std::fopen(path.c_str(), "w");
        if (!f) return;
        std::fputs(text.c_str(), f);
        std::fclose(f);
    }
    std::string dir_;
    pid_t pid_ = 0;
};

} // namespace

TEST(PulseCapture, SixteenKilohertzSamplesArriveBitExact) {
    TALVORA_REQUIRE(pulse);
    drain(micFifo());
    PulseAudioBackend backend;
    AudioCaptureManager m(1.0, &backend);
    Collected got;
    got.install(m);
    m.start();
    ASSERT_TRUE(m.isCapturing());
    const auto fed = pattern(3 * 4096);
    ASSERT_TRUE(feed(micFifo(), fed));
    ASSERT_TRUE(waitUntil([&] { return got.count() >= fed.size(); }, 5.0));
    m.stop(true);
    std::lock_guard<std::mutex> l(got.mutex);
    for (size_t s : got.sizes) EXPECT_EQ(s, 4096u);
    ASSERT_GE(got.samples.size(), fed.size());
    for (size_t i = 0; i < fed.size(); ++i) ASSERT_EQ(got.samples[i], static_cast<float>(fed[i]) / 32768.0f) << i;
}

// The key comes up with part of a block recorded: the hold's recording has it, to the last
// sample, instead of leaving it to the next block after the hold.
TEST(PulseCapture, AHoldEndsWithThePartOfABlockRecordedSoFar) {
    TALVORA_REQUIRE(pulse);
    drain(micFifo());
    PulseAudioBackend backend;
    AudioCaptureManager m(1.0, &backend);
    std::atomic<size_t> held{0};
    m.setOnHoldAudioChunk([&](const std::vector<float>& s) { held += s.size(); });
    m.start();
    ASSERT_TRUE(m.isCapturing());
    EXPECT_TRUE(m.beginHold().empty());
    const auto fed = pattern(2 * 4096 + 1000);
    ASSERT_TRUE(feed(micFifo(), std::vector<std::int16_t>(fed.begin(), fed.begin() + 2 * 4096)));
    ASSERT_TRUE(waitUntil([&] { return held.load() >= 2 * 4096; }, 5.0));
    ASSERT_TRUE(feed(micFifo(), std::vector<std::int16_t>(fed.begin() + 2 * 4096, fed.end())));
    talvora::test::spinFor(0.5); // the server hands it over within 20 ms
    const std::vector<float> recording = m.endHold();
    ASSERT_EQ(recording.size(), fed.size());
    for (size_t i = 0; i < fed.size(); ++i) ASSERT_EQ(recording[i], static_cast<float>(fed[i]) / 32768.0f) << i;
    EXPECT_EQ(held.load(), fed.size()); // the preview had it too
    m.stop(true);
}

// The microphone a hold records from goes away with part of a block received: the recording
// keeps that part, to the last sample, and goes on from the default microphone.
TEST(PulseCapture, AHoldKeepsThePartOfABlockItsLostSourceHadSent) {
    TALVORA_REQUIRE(pulse);
    drain(micFifo());
    PipeSource src("talvora_capture_part", 16000);
    ASSERT_FALSE(src.module.empty());
    PulseAudioBackend backend;
    auto index = sourceIndex(backend, src.name);
    ASSERT_TRUE(index);
    SerialExecutor queue("test.capture"); // the device's queue: the restart runs there
    AudioCaptureManager m(1.0, &backend);
    m.setDeviceQueue(&queue);
    Collected got;
    got.install(m);
    std::atomic<size_t> held{0};
    m.setOnHoldAudioChunk([&](const std::vector<float>& s) { held += s.size(); });
    m.setInputDevice(*index);
    m.start();
    ASSERT_TRUE(m.isCapturing());
    EXPECT_TRUE(m.beginHold().empty());
    const auto fed = pattern(4096 + 1000);
    ASSERT_TRUE(feed(src.fifo, fed));
    ASSERT_TRUE(waitUntil([&] { return held.load() >= 4096; }, 5.0));
    talvora::test::spinFor(0.5); // the server hands the rest over within 20 ms

    src.unload();
    ASSERT_TRUE(waitUntil([&] { return !got.messages().empty() && m.isCapturing(); }, 5.0));
    const std::vector<float> recording = m.endHold();
    ASSERT_EQ(recording.size(), fed.size());
    for (size_t i = 0; i < fed.size(); ++i) ASSERT_EQ(recording[i], static_cast<float>(fed[i]) / 32768.0f) << i;
    m.stop(true);
}

TEST(PulseCapture, FortyEightKilohertzSourceGivesBoundedChunks) {
    TALVORA_REQUIRE(pulse);
    PipeSource src("talvora_capture_48k", 48000);
    ASSERT_FALSE(src.module.empty()) << "pactl load-module failed";
    PulseAudioBackend backend;
    auto index = sourceIndex(backend, src.name);
    ASSERT_TRUE(index);
    AudioCaptureManager m(1.0, &backend);
    Collected got;
    got.install(m);
    m.setInputDevice(*index);
    m.start();
    std::vector<std::int16_t> sine(48000);
    for (size_t i = 0; i < sine.size(); ++i)
        sine[i] = static_cast<std::int16_t>(10000 * std::sin(2 * M_PI * 440.0 * i / 48000.0));
    ASSERT_TRUE(feed(src.fifo, sine));
    // 48000 frames are 11 whole blocks of 4096: close to 11 x 1365 samples.
    ASSERT_TRUE(waitUntil([&] { return got.count() >= 14000; }, 5.0)) << got.count();
    m.stop(true);
    std::lock_guard<std::mutex> l(got.mutex);
    for (size_t s : got.sizes) EXPECT_LE(s, 1366u); // the truncated share, or one more now and then
    EXPECT_TRUE(got.fallbacks.empty());
}

TEST(PulseCapture, UnloadedChosenSourceFallsBackToDefault) {
    TALVORA_REQUIRE(pulse);
    drain(micFifo());
    PipeSource src("talvora_capture_gone", 16000);
    ASSERT_FALSE(src.module.empty());
    PulseAudioBackend backend;
    auto index = sourceIndex(backend, src.name);
    ASSERT_TRUE(index);
    SerialExecutor queue("test.capture"); // the device's queue: restarts run there
    AudioCaptureManager m(1.0, &backend);
    m.setDeviceQueue(&queue);
    Collected got;
    got.install(m);
    m.setInputDevice(*index);
    m.start();
    ASSERT_TRUE(feed(src.fifo, pattern(4096)));
    ASSERT_TRUE(waitUntil([&] { return got.count() >= 4096; }, 5.0));

    src.unload();
    ASSERT_TRUE(waitUntil([&] { return !got.messages().empty(); }, 5.0));
    EXPECT_EQ(got.messages(), std::vector<std::string>{"Microphone disconnected. Switched to system default."});
    ASSERT_TRUE(waitUntil([&] { return m.isCapturing() && backend.deviceListListenerCount() == 1; }, 5.0));
    EXPECT_EQ(m.inputDevice(), std::nullopt);

    // Capture goes on from the default microphone, with the same callbacks.
    const size_t before = got.count();
    ASSERT_TRUE(feed(micFifo(), pattern(4096)));
    ASSERT_TRUE(waitUntil([&] { return got.count() >= before + 4096; }, 5.0));
    m.stop(true);
    EXPECT_EQ(got.messages().size(), 1u);
}

TEST(PulseCapture, SilentChosenSourceTripsTheWatchdog) {
    TALVORA_REQUIRE(pulse);
    PipeSource src("talvora_capture_silent", 16000);
    ASSERT_FALSE(src.module.empty());
    PulseAudioBackend backend;
    auto index = sourceIndex(backend, src.name);
    ASSERT_TRUE(index);
    SerialExecutor queue("test.capture"); // the device's queue: restarts run there
    AudioCaptureManager m(1.0, &backend);
    m.setDeviceQueue(&queue);
    Collected got;
    got.install(m);
    m.setInputDevice(*index);
    m.start();
    talvora::test::spinFor(1.2);
    EXPECT_TRUE(got.messages().empty());
    ASSERT_TRUE(waitUntil([&] { return !got.messages().empty(); }, 3.0));
    EXPECT_EQ(got.messages(), std::vector<std::string>{"Microphone not responding. Switched to system default."});
    EXPECT_TRUE(waitUntil([&] { return m.isCapturing(); }, 5.0)); // restarted off the main thread
    EXPECT_EQ(m.inputDevice(), std::nullopt);
    EXPECT_EQ(backend.deviceListListenerCount(), 1);
    m.stop(true);
    EXPECT_EQ(backend.deviceListListenerCount(), 0);
}

TEST(PulseCapture, StopAndStartKeepOneListener) {
    TALVORA_REQUIRE(pulse);
    PulseAudioBackend backend;
    AudioCaptureManager m(1.0, &backend);
    for (int i = 0; i < 3; ++i) {
        m.start();
        EXPECT_EQ(backend.deviceListListenerCount(), 1);
        m.stop(false);
        EXPECT_EQ(backend.deviceListListenerCount(), 0);
    }
}

// Not harness-bound: a server address where nothing listens.
TEST(PulseCapture, NoServerFailsStartWithAClearError) {
    const char* old = std::getenv("PULSE_SERVER");
    const std::string saved = old ? old : "";
    setenv("PULSE_SERVER", "unix:/nonexistent/talvora-no-server", 1);
    {
        PulseAudioBackend backend;
        EXPECT_FALSE(backend.listSources());
        AudioCaptureManager m(1.0, &backend);
        QElapsedTimer t;
        t.start();
        try {
            m.start();
            ADD_FAILURE() << "start should fail";
        } catch (const AudioCaptureError& e) {
            EXPECT_NE(std::string(e.what()).find("Cannot connect to the sound server"), std::string::npos) << e.what();
        }
        EXPECT_LT(t.elapsed(), 8000);
        EXPECT_FALSE(m.isCapturing());
        m.stop(true);
    }
    if (old)
        setenv("PULSE_SERVER", saved.c_str(), 1);
    else
        unsetenv("PULSE_SERVER");
}

// The default source goes away while it is recorded (here a source of the test's own, made the
// default and then unloaded): capture follows the server's new default and says so.
TEST(PulseCapture, UnloadedDefaultSourceIsFollowedToItsReplacement) {
    TALVORA_REQUIRE(pulse);
    drain(micFifo());
    PipeSource src("talvora_capture_default", 16000);
    ASSERT_FALSE(src.module.empty());
    run("pactl set-default-source " + src.name);
    struct RestoreDefault {
        ~RestoreDefault() { run(std::string("pactl set-default-source ") + std::getenv("TALVORA_TEST_MIC_SOURCE")); }
    } restore;
    PulseAudioBackend backend;
    SerialExecutor queue("test.capture"); // the device's queue: restarts run there
    AudioCaptureManager m(1.0, &backend);
    m.setDeviceQueue(&queue);
    Collected got;
    got.install(m);
    m.start();
    ASSERT_TRUE(feed(src.fifo, pattern(4096)));
    ASSERT_TRUE(waitUntil([&] { return got.count() >= 4096; }, 5.0));

    src.unload();
    ASSERT_TRUE(waitUntil([&] { return !got.messages().empty(); }, 5.0));
    EXPECT_EQ(got.messages(), std::vector<std::string>{"Microphone disconnected. Switched to system default."});
    ASSERT_TRUE(waitUntil([&] { return m.isCapturing(); }, 5.0));

    // Samples come again, from whatever the server now takes as its default.
    const size_t before = got.count();
    if (run("pactl get-default-source") == std::getenv("TALVORA_TEST_MIC_SOURCE"))
        ASSERT_TRUE(feed(micFifo(), pattern(4096)));
    EXPECT_TRUE(waitUntil([&] { return got.count() >= before + 4096; }, 5.0)) << run("pactl get-default-source");
    m.stop(true);
    EXPECT_EQ(got.messages().size(), 1u);
    EXPECT_TRUE(got.failed().empty());
}

// The sound server stops while it is recorded: isCapturing turns false, capture resumes by itself
// when the server is back, and a server that stays away is reported to the owner.
TEST(PulseCapture, RestartedServerIsReconnectedAndAGoneOneReported) {
    TALVORA_REQUIRE(pulse);
    PrivateServer server;
    ASSERT_TRUE(server.start()) << "could not start a private PulseAudio";
    PulseAudioBackend backend(server.address());
    SerialExecutor queue("test.capture"); // the device's queue: restarts run there
    AudioCaptureManager m(1.0, &backend);
    m.setDeviceQueue(&queue);
    Collected got;
    got.install(m);
    m.start();
    ASSERT_TRUE(feed(server.fifo(), pattern(4096)));
    ASSERT_TRUE(waitUntil([&] { return got.count() >= 4096; }, 5.0));

    server.stop();
    ASSERT_TRUE(waitUntil([&] { return !m.isCapturing(); }, 5.0));
    ASSERT_TRUE(server.start());
    ASSERT_TRUE(waitUntil([&] { return m.isCapturing(); }, 10.0));
    const size_t before = got.count();
    ASSERT_TRUE(feed(server.fifo(), pattern(4096)));
    EXPECT_TRUE(waitUntil([&] { return got.count() >= before + 4096; }, 5.0));
    EXPECT_TRUE(got.messages().empty());
    EXPECT_TRUE(got.failed().empty());

    server.stop();
    ASSERT_TRUE(waitUntil([&] { return !got.failed().empty(); }, 15.0));
    EXPECT_FALSE(m.isCapturing());
    EXPECT_NE(got.failed().front().find("sound server"), std::string::npos) << got.failed().front();
    m.stop(true);
}

// The sound server goes away while it is recorded, and the owner stops capture while the restart
// waits for the server: the stop takes its turn on the device queue and ends the restart, so
// nothing records once the server is back.
TEST(PulseCapture, AStopWhileTheRestartWaitsForTheServerLeavesCaptureStopped) {
    TALVORA_REQUIRE(pulse);
    PrivateServer server;
    ASSERT_TRUE(server.start()) << "could not start a private PulseAudio";
    PulseAudioBackend backend(server.address());
    SerialExecutor queue("test.capture");
    AudioCaptureManager m(1.0, &backend);
    m.setDeviceQueue(&queue);
    Collected got;
    got.install(m);
    queue.submit([&] { m.start(); }).get();
    ASSERT_TRUE(feed(server.fifo(), pattern(4096)));
    ASSERT_TRUE(waitUntil([&] { return got.count() >= 4096; }, 5.0));

    server.stop();
    ASSERT_TRUE(waitUntil([&] { return !m.isCapturing(); }, 5.0));
    talvora::test::spinFor(AudioCaptureManager::restartRetrySeconds + 0.2); // a retry is under way
    queue.submit([&] { m.stop(false); }).get();
    ASSERT_TRUE(server.start());
    talvora::test::spinFor(4 * AudioCaptureManager::restartRetrySeconds); // what a retry would take
    EXPECT_FALSE(m.isCapturing());
    EXPECT_EQ(backend.deviceListListenerCount(), 0);
    EXPECT_TRUE(got.failed().empty());
}
