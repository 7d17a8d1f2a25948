// Capture on the harness's PulseAudio server: its FIFO-fed microphone and pipe sources of our own.
#include "core/AppLogger.h"
#include "platform/pulse/PulseAudioBackend.h"
#include "speech/AudioCaptureManager.h"
#include "support/Harness.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <mutex>
#include <unistd.h>

using namespace talvora;
using talvora::test::waitUntil;

namespace {

std::string run(const std::string& cmd) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p)
        return out;
    char buf[256];
    while (fgets(buf, sizeof buf, p))
        out += buf;
    pclose(p);
    while (!out.empty() && (out.back() == '\n' || out.back() == ' '))
        out.pop_back();
    return out;
}

// Writes all bytes into a FIFO that the server holds open; false after 5 s without progress.
bool feed(const std::string& fifo, const std::vector<std::int16_t>& samples) {
    int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd < 0)
        return false;
    const char* p = reinterpret_cast<const char*>(samples.data());
    size_t left = samples.size() * 2;
    QElapsedTimer t;
    t.start();
    while (left > 0 && t.elapsed() < 5000) {
        ssize_t n = ::write(fd, p, left);
        if (n > 0) {
            p += n;
            left -= static_cast<size_t>(n);
        } else {
            usleep(2000);
        }
    }
    ::close(fd);
    return left == 0;
}

// Throws away what an earlier test left in the FIFO (nobody records at that moment).
void drain(const std::string& fifo) {
    int fd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    if (fd < 0)
        return;
    char buf[4096];
    while (::read(fd, buf, sizeof buf) > 0) {
    }
    ::close(fd);
}

std::optional<std::uint32_t> sourceIndex(AudioInputBackend& b, const std::string& name) {
    auto list = b.listSources();
    if (list)
        for (auto& s : *list)
            if (s.name == name)
                return s.index;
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
        if (!module.empty())
            run("pactl unload-module " + module);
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
    void install(AudioCaptureManager& m) {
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
};

std::vector<std::int16_t> pattern(size_t n) {
    std::vector<std::int16_t> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = static_cast<std::int16_t>((static_cast<int>(i) * 7919) % 65536 - 32768);
    return v;
}

const char* micFifo() { return std::getenv("TALVORA_TEST_MIC_FIFO"); }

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
    for (size_t s : got.sizes)
        EXPECT_EQ(s, 4096u);
    ASSERT_GE(got.samples.size(), fed.size());
    for (size_t i = 0; i < fed.size(); ++i)
        ASSERT_EQ(got.samples[i], static_cast<float>(fed[i]) / 32768.0f) << i;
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
    for (size_t s : got.sizes)
        EXPECT_LE(s, 1365u);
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
    AudioCaptureManager m(1.0, &backend);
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
    AudioCaptureManager m(1.0, &backend);
    Collected got;
    got.install(m);
    m.setInputDevice(*index);
    m.start();
    talvora::test::spinFor(1.2);
    EXPECT_TRUE(got.messages().empty());
    ASSERT_TRUE(waitUntil([&] { return !got.messages().empty(); }, 3.0));
    EXPECT_EQ(got.messages(), std::vector<std::string>{"Microphone not responding. Switched to system default."});
    EXPECT_TRUE(m.isCapturing());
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
