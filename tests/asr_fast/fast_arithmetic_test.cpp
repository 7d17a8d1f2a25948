// The fast arithmetic of the many-input products (see Arithmetic in asr/kernels/Kernels.h) against
// the exact one, on the tiny fixture models and on the benchmark's full-size synthetic model: the
// encoder's output and every logit of the prompt pass and of teacher-forced decoding stay within a
// tolerance that bf16 rounding explains, and the greedy token is the same at every step where the
// exact path's two best logits lie further apart than the fast path could move them.
//
// The tolerance: bf16 keeps 8 significant bits, so rounding an input moves it by at most 2^-8 of
// itself, and each product of the fast path is within 2^-8 of the sum of |w x| over its depth of
// the exact one (AsrKernels.FastArithmeticWithinBf16RoundingOfReference; the 15-bit integer
// inputs of 8-bit weights stay well inside that). A recognition chains about fifteen such
// products from the mel to the logits, each adding its relative error to what reaches it: the
// encoder's output and the logits may move by up to 2^-6 of their largest magnitude (the fixtures
// measure up to 2^-7.2), and two logits cannot trade places when their gap exceeds twice that.
#include "asr_model/FixtureData.h"

#include "asr/kernels/Kernels.h"
#include "bench/asr/SyntheticModel.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <unistd.h>

using namespace talvora::asr;
using namespace talvora::asr::testing;

namespace {

constexpr float kRelativeTolerance = 1.0f / 64;

float maxAbs(const std::vector<float>& v) {
    float m = 0;
    for (float x : v) m = std::max(m, std::fabs(x));
    return m;
}

// Runs the test's body on the fast arithmetic, or skips where the CPU has none.
class FastArithmetic : public ::testing::Test {
protected:
    void SetUp() override {
        if (fastestArithmetic() == Arithmetic::fp32)
            GTEST_SKIP() << "this CPU has neither AMX tiles nor AVX-512 VNNI dot products";
        setArithmetic(fastestArithmetic());
        for (ProductKernel k : productCandidates(LinearWeight::Kind::bf16, 16, 0, 32))
            if (k != ProductKernel::fp32) fast.push_back(kernelName(k));
        for (ProductKernel k : productCandidates(LinearWeight::Kind::quantized, 8, 64, 64))
            if (k != ProductKernel::fp32) fast.push_back(kernelName(k));
    }
    void TearDown() override {
        forceProductKernel(nullptr);
        setArithmetic(fastestArithmetic());
    }
    // Every fast kernel this CPU has, each forced in turn (the products it does not take measure
    // their own).
    std::vector<const char*> fast;
};

struct Pass {
    AudioFeatures encoded;
    std::vector<std::vector<float>> logits; // the prompt's last position, then one per forced token
};

// Encoder, prompt pass and decoding with `forced` fed one by one, on the exact arithmetic
// (kernel null) or on the fast one with `kernel` forced.
Pass run(const Model& m, const char* kernel, const LogMel& mel, const std::string& language,
         const std::vector<int32_t>& forced) {
    setArithmetic(kernel ? fastestArithmetic() : Arithmetic::fp32);
    forceProductKernel(kernel);
    Pass p;
    p.encoded = m.encode(mel);
    PromptLayout prompt = m.buildPrompt(p.encoded.rows, language);
    Embeddings e = m.embed(prompt.ids);
    m.mergeAudioFeatures(e, prompt.ids, p.encoded);
    KVCache cache = m.makeCache();
    Logits l = m.forward(e, cache);
    p.logits.emplace_back(l.row(0), l.row(0) + l.cols);
    for (size_t i = 0; i + 1 < forced.size(); ++i) {
        l = m.forwardTokens({forced[i]}, cache);
        p.logits.emplace_back(l.row(0), l.row(0) + l.cols);
    }
    return p;
}

struct Top2 {
    int id;
    float gap;
};
Top2 top2(const std::vector<float>& v) {
    int best = 0;
    for (size_t i = 1; i < v.size(); ++i)
        if (v[i] > v[best]) best = static_cast<int>(i);
    float second = -INFINITY;
    for (size_t i = 0; i < v.size(); ++i)
        if (static_cast<int>(i) != best) second = std::max(second, v[i]);
    return {best, v[best] - second};
}

// Compares the two passes step by step; returns the number of steps whose token was checked.
int expectSameWithinTolerance(const Pass& exact, const Pass& fast) {
    const auto worstDiff = [](const std::vector<float>& a, const std::vector<float>& b) {
        float m = 0;
        for (size_t i = 0; i < a.size() && i < b.size(); ++i) m = std::max(m, std::fabs(a[i] - b[i]));
        return m;
    };
    EXPECT_EQ(exact.encoded.data.size(), fast.encoded.data.size());
    EXPECT_LE(worstDiff(exact.encoded.data, fast.encoded.data), kRelativeTolerance * maxAbs(exact.encoded.data))
        << "encoder output";
    int checked = 0;
    for (size_t s = 0; s < exact.logits.size(); ++s) {
        const float tolerance = kRelativeTolerance * maxAbs(exact.logits[s]);
        EXPECT_LE(worstDiff(exact.logits[s], fast.logits[s]), tolerance) << "logits of step " << s;
        const Top2 want = top2(exact.logits[s]);
        if (want.gap > 2 * tolerance) {
            EXPECT_EQ(top2(fast.logits[s]).id, want.id) << "greedy token of step " << s << " (gap " << want.gap << ")";
            ++checked;
        }
    }
    return checked;
}

} // namespace

// Every fixture model, clip and prompt variant, decoding forced along the reference's tokens.
TEST_F(FastArithmetic, FixtureModelsAgreeWithExactPath) {
    int checked = 0, steps = 0;
    for (const auto& name : fixtureModels())
        for (const auto& clip : fixtureClips()) {
            const Model& m = fixtureModel(name);
            auto want = expected(name, clip);
            const LogMel mel = referenceMel(clip);
            for (auto& [variant, p] : want["prompts"].items()) {
                SCOPED_TRACE(name + "/" + clip + "/" + variant);
                const std::string language =
                    p["prompt"]["language_field"].is_null() ? "auto" : p["prompt"]["language_field"].get<std::string>();
                const auto ids = p["greedy"]["ids"].get<std::vector<int32_t>>();
                const Pass exact = run(m, nullptr, mel, language, ids);
                for (const char* a : fast) {
                    SCOPED_TRACE(a);
                    checked += expectSameWithinTolerance(exact, run(m, a, mel, language, ids));
                    steps += static_cast<int>(exact.logits.size());
                }
            }
        }
    // Most steps of the fixtures have gaps far wider than the tolerance.
    EXPECT_GT(checked, steps / 2) << checked << " of " << steps << " steps checked";
}

// The benchmark's full-size 0.6B 8-bit model (random weights in the real shapes): 3 s of audio,
// the encoder and the prompt pass on bf16 and 8-bit tiles over full-size widths.
TEST_F(FastArithmetic, FullSizeSyntheticModelAgreesWithExactPath) {
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path() / ("talvora-asr-fast-" + std::to_string(::getpid()));
    talvora::bench::SyntheticModelSpec spec;
    talvora::bench::writeSyntheticModel(spec, folder.string(), "");
    struct Remove {
        std::filesystem::path p;
        ~Remove() { std::filesystem::remove_all(p); }
    } remove{folder};
    auto m = Model::load(folder.string());
    std::vector<float> audio(48000);
    for (size_t i = 0; i < audio.size(); ++i)
        audio[i] = 0.2f * std::sin(0.09f * static_cast<float>(i)) * std::sin(0.0012f * static_cast<float>(i));
    const LogMel mel = m->logMel(audio.data(), audio.size());
    RecognizeOptions options;
    options.maxTokens = 8;
    setArithmetic(Arithmetic::fp32);
    const RecognitionResult r = m->recognize(audio.data(), audio.size(), options);
    const Pass exact = run(*m, nullptr, mel, "auto", r.tokenIds);
    for (const char* a : fast) {
        SCOPED_TRACE(a);
        const int checked = expectSameWithinTolerance(exact, run(*m, a, mel, "auto", r.tokenIds));
        std::printf("full-size model: %d of %zu steps with gaps wider than the tolerance\n", checked,
                    exact.logits.size());
    }
}
