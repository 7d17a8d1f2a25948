/*
 * Checks the WAV reader, the FFT and the log-mel front end against stored reference data and
 * hand-built inputs. makeWav assembles minimal RIFF/WAVE byte images, so parseWav can be fed exact
 * formats and malformed headers without touching files. readSpeechWav is exercised through real
 * files to show it refuses anything but 16 kHz mono. The FFT is compared against a direct O(n²)
 * sum. The log-mel tests compare against reference arrays, check frame counts at edge lengths, and
 * require single-threaded, multi-threaded and pooled runs to give identical output.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <complex>
#include <filesystem>
#include <fstream>
#include <random>

#include "TestData.h"
#include "asr/Fft.h"
#include "asr/Mel.h"
#include "asr/ThreadPool.h"
#include "wavfile/WavFile.h"

using namespace talvora::asr;
using namespace talvora::wav;

namespace {

// These are the three fixture clips. Each has an expected/audio JSON holding its sample count,
// sum, first samples and mel summary.
const char* kClips[] = {"speech_3s", "long_9s", "noise_0p4s"};

} // namespace

TEST(Wav, ReadsFixtureClipsLikeTheReference) {
    for (const char* clip : kClips) {
        const auto expected = asrtest::readJson(asrtest::tinyDir() + "/expected/audio/" + clip + ".json");
        // The WAV path comes from the JSON, relative to the asr-tiny fixture folder.
        const WavAudio wav = readSpeechWav(asrtest::tinyDir() + "/" + expected["wav"].get<std::string>());
        EXPECT_EQ(wav.sampleRate, 16000) << clip;
        EXPECT_EQ(wav.format,
                  expected["sample_format"] == "float32" ? WavSampleFormat::Float32 : WavSampleFormat::Int16);
        ASSERT_EQ(wav.samples.size(), expected["samples"].get<size_t>()) << clip;
        double sum = 0;
        for (float s : wav.samples) sum += s;
        // The sum is kept in a double, so rounding over many thousands of samples stays well
        // inside the 1e-4 allowance.
        EXPECT_NEAR(sum, expected["samples_sum"].get<double>(), 1e-4) << clip;
        const auto first = expected["samples_first8"].get<std::vector<float>>();
        for (size_t i = 0; i < first.size(); ++i) EXPECT_FLOAT_EQ(wav.samples[i], first[i]) << clip;
    }
}

namespace {

// Builds a canonical little-endian header with the RIFF size left at 0, which parseWav is expected
// to accept. Byte rate and block align come from rate, channels and bits: 16000 Hz mono 16-bit
// gives 32000 and 2.
std::vector<uint8_t> makeWav(uint16_t format, uint16_t channels, uint16_t bits, uint32_t rate,
                             const std::vector<uint8_t>& data, bool extraChunk = false) {
    std::vector<uint8_t> b;
    b.reserve(64 + data.size());
    auto put32 = [&](uint32_t v) {
        for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
    };
    auto put16 = [&](uint16_t v) {
        b.push_back(static_cast<uint8_t>(v));
        b.push_back(static_cast<uint8_t>(v >> 8));
    };
    auto tag = [&](const char* t) {
        for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(t[i]));
    };
    tag("RIFF");
    put32(0);
    tag("WAVE");
    tag("fmt ");
    put32(16);
    put16(format);
    put16(channels);
    put32(rate);
    put32(rate * channels * bits / 8);
    put16(static_cast<uint16_t>(channels * bits / 8));
    put16(bits);
    // The LIST chunk declares 3 bytes but 4 are written, the last being the pad byte RIFF requires
    // after an odd-sized chunk. The reader must therefore round a chunk size up to even before
    // looking for data.
    if (extraChunk) {
        tag("LIST");
        put32(3);
        b.insert(b.end(), {'a', 'b', 'c', 0});
    } // odd size, padded
    tag("data");
    put32(static_cast<uint32_t>(data.size()));
    b.insert(b.end(), data.begin(), data.end());
    return b;
}

} // namespace

TEST(Wav, ParsesFormatsAndRejectsOthersClearly) {
    // 16-bit PCM at 44.1 kHz after an odd-sized chunk: rate reported, samples scaled by 1/32768.
    const WavAudio pcm = parseWav(makeWav(1, 1, 16, 44100, {0x00, 0x80, 0xFF, 0x7F, 0x00, 0x40}, true));
    EXPECT_EQ(pcm.sampleRate, 44100);
    EXPECT_EQ(pcm.samples, (std::vector<float>{-1.0f, 32767.0f / 32768.0f, 0.5f}));

    const float f = -0.25f;
    std::vector<uint8_t> fb(4);
    std::memcpy(fb.data(), &f, 4);
    // Format code 3 marks IEEE float, so the 32-bit value comes through unscaled.
    const WavAudio flt = parseWav(makeWav(3, 1, 32, 8000, fb));
    EXPECT_EQ(flt.format, WavSampleFormat::Float32);
    EXPECT_EQ(flt.samples, std::vector<float>{-0.25f});

    // Stereo is read interleaved; whether it fits is the caller's matter.
    const WavAudio stereo = parseWav(makeWav(1, 2, 16, 16000, {0x00, 0x80, 0xFF, 0x7F}));
    EXPECT_EQ(stereo.channels, 2);
    EXPECT_EQ(stereo.samples.size(), 2u);

    struct Bad {
        std::vector<uint8_t> bytes;
        const char* fragment;
    };
    // Each malformed input must throw WavError, and its message must name both the problem and the
    // file name passed as the second argument.
    const Bad bad[] = {
        {{'n', 'o', 'p', 'e'}, "not a RIFF/WAVE"},
        {makeWav(1, 0, 16, 16000, {0, 0}), "channel count 0"},
        {makeWav(1, 1, 16, 0, {0, 0}), "sample rate 0 Hz"},
        {makeWav(1, 1, 16, 4000000000u, {0, 0}), "sample rate 4000000000 Hz"},
        {makeWav(1, 1, 24, 16000, {0, 0, 0}), "24 bits"},
        {makeWav(3, 1, 64, 16000, std::vector<uint8_t>(8)), "64 bits"},
        {{'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E', 'd', 'a', 't', 'a', 2, 0, 0, 0, 1, 2}, "no fmt"},
    };
    for (const auto& c : bad) {
        try {
            parseWav(c.bytes, "clip.wav");
            ADD_FAILURE() << "accepted, expected " << c.fragment;
        } catch (const WavError& e) {
            EXPECT_NE(std::string(e.what()).find(c.fragment), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find("clip.wav"), std::string::npos) << e.what();
        }
    }
    EXPECT_THROW(readWav("/nonexistent/clip.wav"), WavError);
}

// The models take 16 kHz mono: other recordings are refused by name, never read as 16 kHz.
TEST(Wav, SpeechReaderRefusesOtherRatesAndChannels) {
    // mkdtemp replaces the XXXXXX and creates the directory. The same clip.wav is rewritten for
    // each case.
    char tmpl[] = "/tmp/talvora-wav-XXXXXX";
    const std::filesystem::path dir = mkdtemp(tmpl);
    struct Case {
        uint16_t channels;
        uint32_t rate;
        const char* fragment;
    };
    const Case cases[] = {{1, 16000, nullptr}, {1, 44100, "44100 Hz"}, {1, 8000, "8000 Hz"}, {2, 16000, "2 channels"}};
    for (const auto& c : cases) {
        const auto file = dir / "clip.wav";
        // Each case holds two frames of 2 bytes per channel, so the accepted mono case yields
        // exactly 2 samples.
        const auto bytes = makeWav(1, c.channels, 16, c.rate, std::vector<uint8_t>(4u * c.channels));
        std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        if (!c.fragment) {
            EXPECT_EQ(readSpeechWav(file).samples.size(), 2u);
            continue;
        }
        try {
            readSpeechWav(file);
            ADD_FAILURE() << "accepted " << c.rate << " Hz, " << c.channels << " channels";
        } catch (const WavError& e) {
            EXPECT_NE(std::string(e.what()).find(c.fragment), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find("expected 16000 Hz mono"), std::string::npos) << e.what();
        }
    }
    std::filesystem::remove_all(dir);
}

TEST(Fft, MatchesDirectTransform) {
    for (int n : {1, 2, 3, 8, 20, 200, 400}) {
        FftPlan plan(n);
        // Seeding with n makes each size's input the same on every run.
        std::mt19937 rng(n);
        std::normal_distribution<double> d;
        std::vector<std::complex<double>> in(n), out(n), scratch;
        for (auto& v : in) v = {d(rng), d(rng)};
        plan.forward(in.data(), out.data(), scratch);
        double worst = 0;
        for (int k = 0; k < n; ++k) {
            std::complex<double> acc = 0;
            // The reference DFT is X[k] = sum over t of x[t]·e^(−2πikt/n), so forward must use the
            // negative exponent and no 1/n scaling.
            for (int t = 0; t < n; ++t) acc += in[t] * std::polar(1.0, -2.0 * M_PI * k * t / n);
            worst = std::max(worst, std::abs(acc - out[k]));
        }
        EXPECT_LT(worst, 1e-9) << "n=" << n;
    }
    // FftPlan does not accept every length. 28 = 7·4 is one it refuses with invalid_argument.
    EXPECT_THROW(FftPlan(7 * 4), std::invalid_argument);
}

TEST(Mel, MatchesReferenceForEveryClip) {
    for (const char* clip : kClips) {
        const auto expected = asrtest::readJson(asrtest::tinyDir() + "/expected/audio/" + clip + ".json");
        const auto& m = expected["mel"];
        const WavAudio wav = readSpeechWav(asrtest::tinyDir() + "/" + expected["wav"].get<std::string>());
        const LogMel mel = computeLogMel(wav.samples);
        ASSERT_EQ(mel.nMels, m["shape"][0].get<int>()) << clip;
        ASSERT_EQ(mel.frames, m["shape"][1].get<int>()) << clip;

        // The reference array is read as raw floats and compared index by index, so its element
        // order must match LogMel::data.
        const auto ref = asrtest::readF32(asrtest::tinyDir() + "/" + expected["mel_file"].get<std::string>());
        ASSERT_EQ(ref.size(), mel.data.size()) << clip;
        double worst = 0;
        for (size_t i = 0; i < ref.size(); ++i) worst = std::max(worst, std::abs(double(ref[i]) - mel.data[i]));
        EXPECT_LT(worst, 2e-4) << clip;

        // Each entry of values is a [bin, frame, value] triple, read back through mel.at.
        for (const auto& v : m["values"]) EXPECT_NEAR(mel.at(v[0], v[1]), v[2].get<double>(), 2e-4) << clip;
        EXPECT_NEAR(*std::max_element(mel.data.begin(), mel.data.end()), m["max"].get<double>(), 2e-4) << clip;
        const auto frameSums = m["frame_sums"].get<std::vector<double>>();
        for (int f = 0; f < mel.frames; ++f) {
            double s = 0;
            for (int b = 0; b < mel.nMels; ++b) s += mel.at(b, f);
            // A frame sum collects the error of all nMels values, so the tolerance grows with the
            // bin count.
            EXPECT_NEAR(s, frameSums[f], 2e-4 * mel.nMels) << clip << " frame " << f;
        }
        std::printf("%s: largest log-mel difference %.2e\n", clip, worst);
    }
}

TEST(Mel, FrameCountsAndThreadingAgree) {
    // Every count here fits frames = floor(samples / 160): 159 gives 0, 170 gives 1, 128000 gives
    // 800, 80037 gives 500 and 720000 gives 4500.
    EXPECT_EQ(computeLogMel(nullptr, 0).frames, 0);
    EXPECT_EQ(computeLogMel(std::vector<float>(159, 0.1f)).frames, 0);
    // Shorter than the padding: the reflection folds back more than once.
    const LogMel tiny = computeLogMel(std::vector<float>(170, 0.1f));
    EXPECT_EQ(tiny.frames, 1);
    EXPECT_TRUE(std::isfinite(tiny.at(0, 0)));
    EXPECT_EQ(computeLogMel(std::vector<float>(128000)).frames, 800); // one encoder window

    std::mt19937 rng(3);
    std::normal_distribution<float> d(0.f, 0.1f);
    std::vector<float> audio(16000 * 5 + 37);
    for (auto& s : audio) s = d(rng);
    // The last argument is the thread count. Results must be bit-identical, not merely close, so
    // splitting the work may not change any arithmetic order.
    const LogMel one = computeLogMel(audio.data(), audio.size(), 1);
    const LogMel three = computeLogMel(audio.data(), audio.size(), 3);
    EXPECT_EQ(one.frames, 500);
    EXPECT_EQ(one.data, three.data);
    talvora::asr::ThreadPool pool(4);
    LogMel pooled;
    // The pool overload fills a LogMel passed in by reference and must agree exactly with the
    // single-threaded result.
    computeLogMel(audio.data(), audio.size(), pooled, pool);
    EXPECT_EQ(pooled.frames, 500);
    EXPECT_EQ(pooled.data, one.data);
    // Silence: every value sits at the floor, (log10(1e-10) + 4) / 4 = -1.5.
    const LogMel silent = computeLogMel(std::vector<float>(1600));
    for (float v : silent.data) EXPECT_FLOAT_EQ(v, -1.5f);
}

// Times 720000 samples, 45 s at 16 kHz, and only prints the duration. The frame count is the one
// thing asserted.
TEST(Mel, FortyFiveSecondsInOneCallReportsTime) {
    std::vector<float> audio(720000);
    for (size_t i = 0; i < audio.size(); ++i) audio[i] = 0.3f * std::sin(0.05f * static_cast<float>(i));
    const auto start = std::chrono::steady_clock::now();
    const LogMel mel = computeLogMel(audio);
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    std::printf("log-mel of 45 s: %.1f ms\n", ms);
    EXPECT_EQ(mel.frames, 4500);
}
