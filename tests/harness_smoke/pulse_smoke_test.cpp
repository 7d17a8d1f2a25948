// The harness's PulseAudio server offers the FIFO-fed test microphone as the default source, hands
// back exactly the samples fed into it (and nothing while nobody feeds), and a real-time microphone.
#include "HarnessTools.h"
#include "support/Harness.h"

#include <QByteArray>
#include <QProcess>
#include <QTemporaryDir>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <pulse/pulseaudio.h>
#include <random>
#include <string>

using namespace talvora::test;

namespace {

std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

// What the server says about itself and about one source, asked through libpulse.
struct PulseFacts {
    bool connected = false;
    std::string defaultSource;
    bool sourceFound = false;
    pa_sample_spec sourceSpec{};
};

// One turn of the loop, waiting at most 100 ms for something to happen.
void step(pa_mainloop* loop) {
    if (pa_mainloop_prepare(loop, 100 * 1000) >= 0 && pa_mainloop_poll(loop) >= 0) pa_mainloop_dispatch(loop);
}

PulseFacts askPulse(const std::string& sourceName) {
    PulseFacts facts;
    pa_mainloop* loop = pa_mainloop_new();
    pa_context* ctx = pa_context_new(pa_mainloop_get_api(loop), "talvora harness smoke");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    if (pa_context_connect(ctx, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0) {
        while (std::chrono::steady_clock::now() < deadline) {
            pa_context_state_t s = pa_context_get_state(ctx);
            if (s == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(s)) break;
            step(loop);
        }
        facts.connected = pa_context_get_state(ctx) == PA_CONTEXT_READY;
    }
    if (facts.connected) {
        auto wait = [&](pa_operation* op) {
            while (op && pa_operation_get_state(op) == PA_OPERATION_RUNNING &&
                   std::chrono::steady_clock::now() < deadline)
                step(loop);
            if (op) pa_operation_unref(op);
        };
        wait(pa_context_get_server_info(
            ctx,
            [](pa_context*, const pa_server_info* info, void* data) {
                if (info && info->default_source_name)
                    static_cast<PulseFacts*>(data)->defaultSource = info->default_source_name;
            },
            &facts));
        wait(pa_context_get_source_info_by_name(
            ctx, sourceName.c_str(),
            [](pa_context*, const pa_source_info* info, int eol, void* data) {
                if (eol == 0 && info) {
                    static_cast<PulseFacts*>(data)->sourceFound = true;
                    static_cast<PulseFacts*>(data)->sourceSpec = info->sample_spec;
                }
            },
            &facts));
        pa_context_disconnect(ctx);
    }
    pa_context_unref(ctx);
    pa_mainloop_free(loop);
    return facts;
}

QStringList parecArgs(const std::string& source) {
    return {"--raw",        "--format=s16le",    "--rate=16000",
            "--channels=1", "--latency-msec=20", QString::fromStdString("--device=" + source)};
}

} // namespace

TEST(HarnessSmoke, PulseTestMicrophoneIsDefaultSource) {
    TALVORA_REQUIRE(pulse);
    const std::string mic = env("TALVORA_TEST_MIC_SOURCE");
    PulseFacts facts = askPulse(mic);
    ASSERT_TRUE(facts.connected) << "cannot connect to " << env("PULSE_SERVER");
    EXPECT_EQ(facts.defaultSource, mic);
    ASSERT_TRUE(facts.sourceFound);
    EXPECT_EQ(facts.sourceSpec.format, PA_SAMPLE_S16LE);
    EXPECT_EQ(facts.sourceSpec.rate, 16000u);
    EXPECT_EQ(facts.sourceSpec.channels, 1u);
    EXPECT_TRUE(askPulse(env("TALVORA_TEST_RT_MIC")).sourceFound);
}

TEST(HarnessSmoke, PulseTestMicrophoneReturnsFedSamplesExactly) {
    TALVORA_REQUIRE(pulse);
    const std::string mic = env("TALVORA_TEST_MIC_SOURCE");
    const QString fifo = QString::fromStdString(env("TALVORA_TEST_MIC_FIFO"));
    // Whatever an earlier test left waiting in the FIFO must not reach this recording.
    ASSERT_EQ(runTool(fifoFeedPath(), {"--drain", fifo}).exitCode, 0);

    QTemporaryDir tmp;
    const QString pattern = tmp.filePath("pattern.raw");
    QByteArray expected(16000, '\0'); // 0.5 s of pseudo-random samples
    std::mt19937 rng(1234);
    for (auto& byte : expected) byte = char(rng());
    std::ofstream(pattern.toStdString(), std::ios::binary).write(expected.data(), expected.size());

    QProcess parec;
    parec.start("parec", parecArgs(mic));
    ASSERT_TRUE(parec.waitForStarted(5000));
    ToolResult feed =
        runTool(fifoFeedPath(), {"--burst", "--wait-capture", QString::fromStdString(mic), pattern, fifo});
    ASSERT_EQ(feed.exitCode, 0) << feed.err.toStdString();
    // The server may still hold a fraction of a second that an earlier test fed after its
    // recording ended; it comes first. Our pattern must follow it whole and unchanged.
    QByteArray got;
    waitUntil(
        [&] {
            got += parec.readAllStandardOutput();
            return got.size() >= expected.size() && got.endsWith(expected);
        },
        10);
    ASSERT_GE(got.size(), expected.size());
    EXPECT_TRUE(got.endsWith(expected)) << "the samples came back changed";
    EXPECT_LE(got.size() - expected.size(), 16000) << "more than 0.5 s of earlier audio came first";

    // Nobody feeds now: the microphone delivers nothing at all.
    const auto before = got.size();
    spinFor(0.4);
    got += parec.readAllStandardOutput();
    EXPECT_EQ(got.size(), before);
    parec.kill();
    parec.waitForFinished(2000);
}

TEST(HarnessSmoke, PulseRealTimeMicrophoneStreams) {
    TALVORA_REQUIRE(pulse);
    QProcess parec;
    parec.start("parec", parecArgs(env("TALVORA_TEST_RT_MIC")));
    ASSERT_TRUE(parec.waitForStarted(5000));
    QByteArray got;
    EXPECT_TRUE(waitUntil(
        [&] {
            got += parec.readAllStandardOutput();
            return got.size() >= 3200; // 0.1 s
        },
        10))
        << "the real-time microphone delivered " << got.size() << " bytes";
    parec.kill();
    parec.waitForFinished(2000);
}
