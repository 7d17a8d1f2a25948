// The forward pass against onnxruntime's values: every window of both clips from a fresh stream,
// the LSTM state at two points, each stage of two windows, and the start/reset behaviour.

#include "VadFixtures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

using namespace talvora::vad;
using vadtest::clip;
using vadtest::model;
using vadtest::readJson;

namespace {

// Probabilities lie between 0 and 1, so in expectClose the max(1, |e|) factor makes this an
// absolute tolerance for them.
constexpr double probabilityTolerance = 1e-4;

// c reaches ~31 in magnitude on these clips, so states and tensors are compared relatively.
void expectClose(const std::vector<float>& actual, const nlohmann::json& expected, double rel,
                 const std::string& what) {
    // A size mismatch or the first value out of range ends this helper through ASSERT, and the
    // calling test continues.
    ASSERT_EQ(actual.size(), expected.size()) << what;
    for (std::size_t i = 0; i < actual.size(); ++i) {
        const double e = expected[i].get<double>();
        // The allowed error is rel × max(1, |expected|): absolute near zero, relative for large
        // values. E.g. rel 1e-4 allows 0.0031 at an expected 31, and 1e-4 at 0.2.
        ASSERT_NEAR(actual[i], e, rel * std::max(1.0, std::abs(e))) << what << " [" << i << "]";
    }
}

// Puts h first and then c, the same layout hc builds from the golden state, so the two compare
// element by element.
std::vector<float> concat(const std::array<float, stateSize>& h, const std::array<float, stateSize>& c) {
    std::vector<float> v(h.begin(), h.end());
    v.insert(v.end(), c.begin(), c.end());
    return v;
}

std::vector<float> hc(const nlohmann::json& state) {
    std::vector<float> v = state["h"].get<std::vector<float>>();
    const auto c = state["c"].get<std::vector<float>>();
    v.insert(v.end(), c.begin(), c.end());
    return v;
}

} // namespace

// Shows that the shipped file's weights were read: the output bias must match the reference value
// to within 1e-6.
TEST(SileroForwardPass, LoadsTheV62Weights) { EXPECT_NEAR(model().outputBias(), -0.6245977f, 1e-6); }

class GoldenClip : public ::testing::TestWithParam<const char*> {};

TEST_P(GoldenClip, EveryWindowStateAndTailMatchFromAFreshStream) {
    const std::string name = GetParam();
    const auto golden = readJson(name + ".vad.json");
    const auto samples = clip(name);
    ASSERT_EQ(samples.size(), golden["samples"].get<std::size_t>());

    StreamState state;
    std::vector<float> probabilities;
    // Only full windows are stepped here. The loop stops when fewer than windowSamples samples
    // remain, and those are left for the tail below.
    for (std::size_t at = 0; at + windowSamples <= samples.size(); at += windowSamples) {
        probabilities.push_back(model().step(std::span(samples).subspan(at).first<windowSamples>(), state));
        // The state is checked after the first window as well as at the end, so an error in the
        // starting state shows before later windows carry it on.
        if (probabilities.size() == 1)
            expectClose(concat(state.h, state.c), hc(golden["state_after_window_0"]), 1e-4, "state after window 0");
    }
    expectClose(probabilities, golden["probabilities"], probabilityTolerance, name + " probabilities");
    expectClose(concat(state.h, state.c), hc(golden["state_after_last_full_window"]), 1e-4, "state after last window");

    // The zero-padded tail as one more window.
    std::array<float, windowSamples> tail{};
    // The tail array starts zero-filled, so copying the last `rest` samples to its front leaves
    // zeros after them. It is stepped with the state left by the last full window.
    const std::size_t rest = samples.size() % windowSamples;
    ASSERT_EQ(rest, golden["tail"]["samples"].get<std::size_t>());
    std::copy(samples.end() - static_cast<std::ptrdiff_t>(rest), samples.end(), tail.begin());
    EXPECT_NEAR(model().step(tail, state), golden["tail"]["probability_zero_padded"].get<double>(),
                probabilityTolerance);

    // The whole-recording helper agrees with the step-by-step run.
    EXPECT_EQ(windowProbabilities(model(), samples), probabilities);
}

INSTANTIATE_TEST_SUITE_P(Clips, GoldenClip, ::testing::Values("en_speech_16k", "zh_speech_noise_16k"));

// Each debug window starts from its recorded context, h and c instead of running the clip up to
// it. The model input is the context followed by the window, so the window is read from
// contextSamples onward, and &stages asks step to keep each intermediate tensor.
TEST(SileroForwardPass, EachStageOfTheDebugWindowsMatches) {
    const auto debug = readJson("en_speech_16k.window_debug.json");
    ASSERT_EQ(debug["windows"].size(), 2u);
    for (const auto& w : debug["windows"]) {
        const std::string label = "window " + std::to_string(w["window"].get<int>());
        StreamState state;
        const auto context = w["context_in"].get<std::vector<float>>();
        const auto h = w["h_in"].get<std::vector<float>>();
        const auto c = w["c_in"].get<std::vector<float>>();
        const auto input = w["model_input"].get<std::vector<float>>();
        ASSERT_EQ(input.size(), 576u);
        std::copy(context.begin(), context.end(), state.context.begin());
        std::copy(h.begin(), h.end(), state.h.begin());
        std::copy(c.begin(), c.end(), state.c.begin());

        StageValues stages;
        const float p = model().step(
            std::span<const float, windowSamples>(input.data() + contextSamples, windowSamples), state, &stages);
        const auto& t = w["tensors"];
        // The padded input is held to 1e-6, tighter than the computed stages that follow it.
        expectClose(stages.paddedInput, t["padded_input"]["data"], 1e-6, label + " padded_input");
        expectClose(stages.stftMagnitude, t["stft_magnitude"]["data"], 1e-4, label + " stft_magnitude");
        expectClose(stages.encoder0, t["encoder0_relu"]["data"], 1e-4, label + " encoder0_relu");
        expectClose(stages.encoder1, t["encoder1_relu"]["data"], 1e-4, label + " encoder1_relu");
        expectClose(stages.encoder2, t["encoder2_relu"]["data"], 1e-4, label + " encoder2_relu");
        expectClose(stages.encoder3, t["encoder3_relu"]["data"], 1e-4, label + " encoder3_relu");
        expectClose({stages.logit}, t["logit"]["data"], 1e-4, label + " logit");
        expectClose({p}, t["probability"]["data"], probabilityTolerance, label + " probability");
        expectClose(concat(state.h, state.c), t["state_out"]["data"], 1e-4, label + " state_out");
        // The context handed on is the last 64 input samples.
        EXPECT_TRUE(std::equal(state.context.begin(), state.context.end(), input.end() - contextSamples)) << label;
    }
}

// Eight windows of zeros go into a fresh stream in one push. The returned list must match the
// golden fresh-state values in length and value, with nothing primed or skipped beforehand.
TEST(SileroForwardPass, SilenceDriftsFromAFreshStreamWithoutWarmUp) {
    const auto golden = readJson("start_and_reset.json");
    WindowStream stream(vadtest::sharedModel());
    const std::vector<float> zeros(8 * windowSamples, 0.0f);
    expectClose(stream.push(zeros), golden["silence_8_windows_fresh_state"], probabilityTolerance, "silence");
}

// The clip is split after a whole number of windows. After reset() the later windows must match
// the golden values recorded after a reset; without it they must match the golden values for the
// same windows with the state carried on. Since the split falls on a window boundary, the samples
// left pending are the clip's remainder.
TEST(SileroForwardPass, ResetStartsAFreshStreamAndOnlyAFullResetDoes) {
    const auto golden = readJson("start_and_reset.json")["reset"];
    const auto samples = clip("en_speech_16k");
    const std::size_t resetAt = golden["reset_before_window"].get<std::size_t>() * windowSamples;
    const auto before = std::span(samples).first(resetAt);
    const auto after = std::span(samples).subspan(resetAt);

    WindowStream withReset(vadtest::sharedModel());
    withReset.push(before);
    withReset.reset();
    expectClose(withReset.push(after), golden["probabilities_after_reset"], probabilityTolerance, "after reset");
    EXPECT_EQ(withReset.pendingSamples(), samples.size() % windowSamples);

    WindowStream withoutReset(vadtest::sharedModel());
    withoutReset.push(before);
    expectClose(withoutReset.push(after), golden["without_reset_same_windows"], probabilityTolerance, "no reset");
}

// The chunk sizes run from single samples to 70000, including one less, equal to and one more than
// a window's length, so windows are split at many offsets. Every split must give the same
// probabilities as the whole clip.
TEST(SileroWindowStream, ChunksOfAnyLengthGiveTheSameWindowsAsTheWholeClip) {
    const auto samples = clip("zh_speech_noise_16k");
    const auto whole = windowProbabilities(model(), samples);
    for (std::size_t chunk : {1u, 100u, 511u, 512u, 513u, 1000u, 4096u, 70000u}) {
        WindowStream stream(vadtest::sharedModel());
        std::vector<float> got;
        for (std::size_t at = 0; at < samples.size(); at += chunk) {
            // The last chunk is cut to what is left of the clip.
            const auto part = std::span(samples).subspan(at, std::min(chunk, samples.size() - at));
            const auto before = stream.pendingSamples();
            const auto probs = stream.push(part);
            // Each push returns one value per window completed by pending plus new samples. E.g.
            // with chunk 1, a value comes back only on the push that fills a window.
            EXPECT_EQ(probs.size(), (before + part.size()) / windowSamples) << "chunk " << chunk;
            got.insert(got.end(), probs.begin(), probs.end());
            if (!probs.empty()) {
                // lastProbability must follow the newest window after each push that completed
                // one.
                EXPECT_EQ(stream.lastProbability(), probs.back());
            }
        }
        EXPECT_EQ(got, whole) << "chunk " << chunk;
        EXPECT_EQ(stream.pendingSamples(), samples.size() % windowSamples) << "chunk " << chunk;
    }
}
