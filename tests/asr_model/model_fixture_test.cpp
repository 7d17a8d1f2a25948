// The engine against the reference numbers of the tiny fixture models: encoder, prompt, first
// logits, greedy decoding, cache behaviour and dequantization.
#include "FixtureData.h"

#include "asr/ProbeReport.h"
#include "wavfile/WavFile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

using namespace talvora::asr;
using namespace talvora::asr::testing;
using nlohmann::json;

namespace {

// Returns the largest absolute element-wise difference between two arrays of n floats; with n of
// zero it returns 0, so callers must check sizes first, as the tests do with ASSERT_EQ.
float maxAbsDiff(const float* a, const float* b, size_t n) {
    float m = 0;
    for (size_t i = 0; i < n; ++i) m = std::max(m, std::fabs(a[i] - b[i]));
    return m;
}

// Compares only row 0 of the logits against a reference summary. It rebuilds the same summary
// (top-5 ids and values, L2 norm) with logitsSummary, so both sides are computed the same way.
void expectLogitsMatch(const Logits& logits, const json& want, double valueTol) {
    json got = logitsSummary(logits.row(0), logits.cols);
    auto wantIds = want["top5_ids"].get<std::vector<int>>();
    auto gotIds = got["top5_ids"].get<std::vector<int>>();
    auto wantValues = want["top5_values"].get<std::vector<double>>();
    auto gotValues = got["top5_values"].get<std::vector<double>>();
    // Checks each of the five ranks: the value at a rank must match even when the id there
    // differs.
    for (int i = 0; i < 5; ++i) {
        // Two ids whose values are closer than the tolerance may trade places.
        if (gotIds[i] != wantIds[i]) EXPECT_NEAR(wantValues[i], logits.row(0)[gotIds[i]], valueTol) << "rank " << i;
        EXPECT_NEAR(gotValues[i], wantValues[i], valueTol) << "rank " << i;
    }
    // The L2 norm gets a relative tolerance: a reference norm of 500 allows a difference of 0.05.
    EXPECT_NEAR(got["l2"].get<double>(), want["l2"].get<double>(), 1e-4 * want["l2"].get<double>());
    // The "at" entries map id strings to the expected logits at those ids; std::stoi turns each
    // key into a column index of row 0.
    for (auto& [id, value] : want["at"].items())
        EXPECT_NEAR(logits.row(0)[std::stoi(id)], value.get<double>(), valueTol) << "logit of id " << id;
}

// A null language field in the reference prompt stands for "auto", the value buildPrompt and
// RecognizeOptions take for an unforced language.
std::string languageFieldOf(const json& prompt) {
    return prompt["language_field"].is_null() ? "auto" : prompt["language_field"].get<std::string>();
}

// Runs positions [from, to) of a prompt through forward, appending them to the cache. Callers keep
// the cache at length `from` before each call, so the new positions continue it.
Logits prefill(const Model& m, const std::vector<int32_t>& ids, const AudioFeatures& audio, KVCache& cache, int from,
               int to) {
    // Audio features are merged over the whole prompt before slicing, so each audio position in
    // the slice gets its own feature row wherever the split falls.
    Embeddings all = m.embed(ids);
    m.mergeAudioFeatures(all, ids, audio);
    Embeddings part(to - from, all.cols);
    // all.row(to) serves as the end pointer, which relies on Embeddings rows lying back to back in
    // one buffer.
    std::copy(all.row(from), all.row(to), part.data.begin());
    return m.forward(part, cache);
}

} // namespace

// Every model and clip, from the reference log-mel: the whole encoder output, the prompt ids and
// the first logits of both prompt variants, and the two-call prefill of the cache check.
TEST(AsrModelFixture, EncoderPromptLogitsAndCacheMatchReference) {
    for (const auto& name : fixtureModels())
        for (const auto& clip : fixtureClips()) {
            SCOPED_TRACE(name + "/" + clip);
            const Model& m = fixtureModel(name);
            json want = expected(name, clip);
            LogMel mel = referenceMel(clip);
            // The encoder runs on the reference log-mel, not the engine's own, so this compares
            // the encoder alone.
            AudioFeatures enc = m.encode(mel);
            std::vector<float> wantEnc = readF32(fixtureDir() + "/expected/" + name + "/" + clip + ".encoder.f32");
            ASSERT_EQ(enc.rows, want["encoder"]["shape"][0].get<int>());
            ASSERT_EQ(enc.cols, want["encoder"]["shape"][1].get<int>());
            ASSERT_EQ(enc.data.size(), wantEnc.size());
            // The entire encoder output must lie within 5e-4 of the reference, element by element.
            EXPECT_LT(maxAbsDiff(enc.data.data(), wantEnc.data(), wantEnc.size()), 5e-4f);

            for (auto& [variant, p] : want["prompts"].items()) {
                SCOPED_TRACE(variant);
                // The prompt is built from the encoder's row count, so its audio placeholders
                // match the feature rows merged in prefill.
                PromptLayout prompt = m.buildPrompt(enc.rows, languageFieldOf(p["prompt"]));
                EXPECT_EQ(prompt.ids, p["prompt"]["ids"].get<std::vector<int32_t>>());
                KVCache one = m.makeCache();
                Logits first = prefill(m, prompt.ids, enc, one, 0, static_cast<int>(prompt.ids.size()));
                // The default forward returns only the last position, and its row 0 is what
                // expectLogitsMatch reads.
                expectLogitsMatch(first, p["first_logits"], 2e-3);

                // Each cache check splits the prefill at split_at. The second half must reproduce
                // the one-call logits within 1e-4, tighter than the 2e-3 reference tolerance,
                // since both sides come from this engine.
                for (auto& [where, check] : p["cache_check"].items()) {
                    SCOPED_TRACE(where);
                    const int split = check["split_at"].get<int>();
                    KVCache two = m.makeCache();
                    prefill(m, prompt.ids, enc, two, 0, split);
                    // The first call must have cached exactly the positions it was given.
                    EXPECT_EQ(two.length(), split);
                    Logits second = prefill(m, prompt.ids, enc, two, split, static_cast<int>(prompt.ids.size()));
                    EXPECT_LT(maxAbsDiff(second.data.data(), first.data.data(), first.data.size()), 1e-4f);
                    expectLogitsMatch(second, check["logits"], 2e-3);
                }
            }
        }
}

// A decoding step (one new position) runs its own fused path: after a prefill of all but the last
// prompt position, feeding the last one alone gives the logits of the one-call prefill.
TEST(AsrModelFixture, OnePositionStepMatchesWholePrefill) {
    for (const auto& name : fixtureModels()) {
        SCOPED_TRACE(name);
        const Model& m = fixtureModel(name);
        AudioFeatures enc = m.encode(referenceMel("speech_3s"));
        PromptLayout prompt = m.buildPrompt(enc.rows, "English");
        const int n = static_cast<int>(prompt.ids.size());
        KVCache whole = m.makeCache(), stepped = m.makeCache();
        Logits want = prefill(m, prompt.ids, enc, whole, 0, n);
        // Prefilling n - 1 positions leaves one, so the next call feeds a single position and
        // takes the step path.
        prefill(m, prompt.ids, enc, stepped, 0, n - 1);
        Logits got = prefill(m, prompt.ids, enc, stepped, n - 1, n);
        ASSERT_EQ(got.data.size(), want.data.size());
        EXPECT_LT(maxAbsDiff(got.data.data(), want.data.data(), want.data.size()), 1e-4f);
        // The single-position step still appends its position to the cache.
        EXPECT_EQ(stepped.length(), n);
    }
}

// End to end with the engine's own log-mel: greedy ids of both prompt variants, ending with the
// stop id where one ended decoding (tiny-q8 noise_0p4s lang_en stops on <|endoftext|>).
TEST(AsrModelFixture, GreedyRecognitionMatchesReference) {
    // Counts the variants whose decoding ended on a stop token across every model, clip and
    // prompt; the test expects exactly one.
    int stopped = 0;
    for (const auto& name : fixtureModels())
        for (const auto& clip : fixtureClips()) {
            SCOPED_TRACE(name + "/" + clip);
            const Model& m = fixtureModel(name);
            json want = expected(name, clip);
            const auto wav = talvora::wav::readSpeechWav(clipWav(clip));
            for (auto& [variant, p] : want["prompts"].items()) {
                SCOPED_TRACE(variant);
                RecognizeOptions opt;
                // The token limit comes from the reference run, so a run that hit its limit there
                // must hit the same limit here.
                opt.maxTokens = p["greedy"]["max_new_tokens"].get<int>();
                opt.languageField = languageFieldOf(p["prompt"]);
                RecognitionResult r = m.recognize(wav.samples.data(), wav.samples.size(), opt);
                EXPECT_EQ(r.tokenIds, p["greedy"]["ids"].get<std::vector<int32_t>>());
                // Any stopped_by value other than "max_tokens" counts as a stop-token ending.
                const bool byStop = p["greedy"]["stopped_by"].get<std::string>() != "max_tokens";
                EXPECT_EQ(r.stoppedByStopToken, byStop);
                stopped += byStop;
                EXPECT_EQ(r.promptTokens, p["prompt"]["length"].get<int>());
                // The generation count equals the returned ids, so a stop id that ends decoding is
                // counted among them.
                EXPECT_EQ(r.generationTokens, static_cast<int>(r.tokenIds.size()));
                if (variant == "lang_en") EXPECT_EQ(r.language, std::optional<std::string>("English"));
            }
        }
    EXPECT_EQ(stopped, 1);
}

// A pass that returns the last positions only runs the last layer's feed-forward part for those
// rows alone: their logits and greedy ids are what a pass over every position gives for them.
TEST(AsrModelFixture, LastPositionsAloneGiveWhatThePassOverEveryPositionGives) {
    for (const auto& name : fixtureModels()) {
        SCOPED_TRACE(name);
        const Model& m = fixtureModel(name);
        AudioFeatures enc = m.encode(referenceMel("speech_3s"));
        PromptLayout prompt = m.buildPrompt(enc.rows, "auto");
        std::vector<int32_t> ids = prompt.ids;
        // Three text tokens are appended so that the last positions include text rows, not only
        // prompt rows.
        ids.insert(ids.end(), {1000, 2000, 3000});
        Embeddings e = m.embed(ids);
        m.mergeAudioFeatures(e, ids, enc);
        const int n = e.rows;
        KVCache whole = m.makeCache();
        // Passing true asks forward for a logit row at every position; these rows are the
        // reference for the shorter passes.
        const Logits all = m.forward(e, whole, true);
        // std::max_element returns the first maximum, so ties go to the lowest id on both sides of
        // the comparison.
        const auto argmax = [](const float* v, int count) {
            return static_cast<int32_t>(std::max_element(v, v + count) - v);
        };
        for (int count : {1, 2, 3, 4}) {
            SCOPED_TRACE("last " + std::to_string(count));
            std::vector<int32_t> want;
            for (int i = n - count; i < n; ++i) want.push_back(argmax(all.row(i), all.cols));
            KVCache cache = m.makeCache();
            // forwardGreedyRows must return the argmax ids of the last `count` rows and still
            // cache all n positions.
            EXPECT_EQ(m.forwardGreedyRows(e, cache, count), want);
            EXPECT_EQ(cache.length(), n);
        }
        KVCache last = m.makeCache();
        const Logits one = m.forward(e, last);
        ASSERT_EQ(one.rows, 1);
        float scale = 0;
        // The tolerance scales with the largest magnitude in the last row: a peak logit of 20
        // allows 2e-4.
        for (int c = 0; c < all.cols; ++c) scale = std::max(scale, std::fabs(all.row(n - 1)[c]));
        EXPECT_LE(maxAbsDiff(one.row(0), all.row(n - 1), static_cast<size_t>(all.cols)), 1e-5f * scale);
    }
}

// The one whole logit vector in the fixtures.
TEST(AsrModelFixture, WholeFirstLogitVector) {
    const Model& m = fixtureModel("tiny-q8");
    LogMel mel = referenceMel("speech_3s");
    AudioFeatures enc = m.encode(mel);
    PromptLayout prompt = m.buildPrompt(enc.rows, "auto");
    KVCache cache = m.makeCache();
    Logits logits = prefill(m, prompt.ids, enc, cache, 0, static_cast<int>(prompt.ids.size()));
    // A reference vector with one value per vocabulary column, checked whole, not only by its
    // summary.
    std::vector<float> want = readF32(fixtureDir() + "/expected/tiny-q8/speech_3s.plain.first_logits.f32");
    ASSERT_EQ(static_cast<size_t>(logits.cols), want.size());
    EXPECT_LT(maxAbsDiff(logits.row(0), want.data(), want.size()), 2e-3f);
}

// A cache trimmed back to the prompt continues exactly like a fresh one; trimming more than
// its length empties it.
TEST(AsrModelFixture, TrimmedCacheContinuesCorrectly) {
    const Model& m = fixtureModel("tiny-q4");
    AudioFeatures enc = m.encode(referenceMel("speech_3s"));
    PromptLayout prompt = m.buildPrompt(enc.rows, "auto");
    const int n = static_cast<int>(prompt.ids.size());
    KVCache cache = m.makeCache();
    Logits first = prefill(m, prompt.ids, enc, cache, 0, n);
    // Logits after the prompt plus one token, kept to compare with the run after the trim.
    Logits a = m.forwardTokens({1000}, cache);
    m.forwardTokens({2000, 3000}, cache);
    EXPECT_EQ(cache.length(), n + 3);
    // Dropping the three text positions leaves exactly the prompt.
    cache.trim(3);
    EXPECT_EQ(cache.length(), n);
    Logits b = m.forwardTokens({1000}, cache);
    EXPECT_LT(maxAbsDiff(a.data.data(), b.data.data(), a.data.size()), 1e-5f);
    // All positions at once: the last row equals the last-position form.
    cache.trim(1);
    Logits all = m.forwardTokens({1000}, cache, true);
    ASSERT_EQ(all.rows, 1);
    // One token passed with the all-positions flag gives one row, which must equal the
    // last-position result a.
    EXPECT_LT(maxAbsDiff(all.data.data(), a.data.data(), a.data.size()), 1e-5f);
    // Trimming more than the length empties the cache.
    cache.trim(1000);
    EXPECT_EQ(cache.length(), 0);
}

// Separate 800-frame windows and the tail give what the reference's streaming view gives.
TEST(AsrModelFixture, EncodeWindowMatchesStreamingView) {
    for (const auto& name : fixtureModels()) {
        SCOPED_TRACE(name);
        const Model& m = fixtureModel(name);
        json views = expected(name, "long_9s")["stream_windows"];
        LogMel whole = referenceMel("long_9s");
        AudioFeatures oneCall = m.encode(whole);
        const auto wav = talvora::wav::readSpeechWav(clipWav("long_9s"));
        for (auto& [view, v] : views.items()) {
            SCOPED_TRACE(view);
            const size_t samples = v["samples"].get<size_t>();
            // The "full" view reuses the reference log-mel; the others compute the engine's own
            // log-mel over the first `samples` samples. That is why their tolerance is looser,
            // 2e-3 instead of 5e-4.
            LogMel mel = view == "full" ? whole : m.logMel(wav.samples.data(), samples);
            ASSERT_EQ(mel.frames, v["mel_frames"].get<int>());
            const double tol = view == "full" ? 5e-4 : 2e-3;
            for (auto& [piece, p] : v["pieces"].items()) {
                SCOPED_TRACE(piece);
                const int f0 = p["frames"][0].get<int>(), f1 = p["frames"][1].get<int>();
                AudioFeatures w = m.encodeWindow(mel, f0, f1 - f0);
                ASSERT_EQ(w.rows, p["shape"][0].get<int>());
                // The window's row count must agree with the static token count for its frame
                // count.
                EXPECT_EQ(w.rows, Model::audioTokenCount(f1 - f0));
                json s = encoderSummary(w);
                const double n = static_cast<double>(w.data.size());
                // The sum tolerance grows with the element count: 2e-3 over 1000 elements allows
                // 2.0.
                EXPECT_NEAR(s["sum"].get<double>(), p["sum"].get<double>(), tol * n);
                EXPECT_NEAR(s["sum_sq"].get<double>(), p["sum_sq"].get<double>(),
                            1e-4 * p["sum_sq"].get<double>() + tol * n);
                auto wantL2 = p["row_l2"].get<std::vector<double>>();
                auto gotL2 = s["row_l2"].get<std::vector<double>>();
                // Row norms get eight times the view's tolerance.
                for (size_t r = 0; r < wantL2.size(); ++r) EXPECT_NEAR(gotL2[r], wantL2[r], 8 * tol) << "row " << r;
            }
        }
        // The first window of one call equals that window encoded alone.
        AudioFeatures w0 = m.encodeWindow(whole, 0, 800);
        // Only the first w0.data.size() values of the one-call output are compared, the rows of
        // its first window.
        EXPECT_LT(maxAbsDiff(w0.data.data(), oneCall.data.data(), w0.data.size()), 1e-4f);
    }
}

TEST(AsrModelFixture, AudioTokenCounts) {
    // Each 100 frames add 13 tokens (100→13, 800→104, 4500→585), and one frame past a block adds
    // one more (800→104, 801→105).
    const std::pair<int, int> cases[] = {{0, 0},    {1, 1},    {8, 1},     {9, 2},     {50, 7},    {51, 7},
                                         {100, 13}, {101, 14}, {800, 104}, {801, 105}, {4500, 585}};
    for (auto [frames, tokens] : cases) EXPECT_EQ(Model::audioTokenCount(frames), tokens) << frames;
}
