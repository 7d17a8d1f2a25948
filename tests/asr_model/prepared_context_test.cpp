// A context is sized from the model when it is made: its first recognition of a recording no
// longer than it was prepared for finds every buffer ready (its own, its threads', the cache's),
// so it runs as fast as the next one.
#include "FixtureData.h"

#include "asr/ContextState.h"
#include "wavfile/WavFile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

using namespace talvora::asr;
using namespace talvora::asr::testing;

namespace {

// Every buffer a recognition may grow, by name, with the floats (or positions) it holds.
std::vector<std::pair<std::string, size_t>> capacities(RecognitionContext& c) {
    std::vector<std::pair<std::string, size_t>> out;
    for (unsigned t = 0; t < c.state().pool.size(); ++t)
        for (unsigned s = 0; s < static_cast<unsigned>(ScratchSlot::count); ++s)
            out.emplace_back("thread " + std::to_string(t) + " slot " + std::to_string(s),
                             c.state().pool.scratch(t).capacity(static_cast<ScratchSlot>(s)));
    AudioEncoder::Scratch& e = c.state().encoder;
    const char* encoderNames[] = {"normed", "separate", "tmp", "attn", "ffn", "image", "cols", "next", "feats", "proj"};
    const FloatBuffer* encoder[] = {&e.normed, &e.separate, &e.tmp, &e.attn, &e.ffn,
                                    &e.image,  &e.cols,     &e.next, &e.feats, &e.proj};
    for (size_t i = 0; i < std::size(encoder); ++i)
        out.emplace_back(std::string("encoder ") + encoderNames[i], encoder[i]->capacity());
    TextDecoder::Scratch& d = c.state().decoder;
    const char* decoderNames[] = {"x", "normed", "q", "k", "v", "attn", "tmp", "gate", "up", "cosT", "sinT", "finalHidden"};
    const FloatBuffer* decoder[] = {&d.x,   &d.normed, &d.q,  &d.k,    &d.v,    &d.attn,
                                    &d.tmp, &d.gate,   &d.up, &d.cosT, &d.sinT, &d.finalHidden};
    for (size_t i = 0; i < std::size(decoder); ++i)
        out.emplace_back(std::string("decoder ") + decoderNames[i], decoder[i]->capacity());
    out.emplace_back("key/value cache", c.cache().capacity());
    out.emplace_back("encoder tokens", e.tokens.data.capacity());
    out.emplace_back("log-mel", c.state().mel.data.capacity());
    out.emplace_back("audio features", c.state().audio.data.capacity());
    out.emplace_back("embeddings", c.state().embeddings.data.capacity());
    return out;
}

// Names of the buffers that grew between two snapshots.
std::vector<std::string> grown(const std::vector<std::pair<std::string, size_t>>& before,
                               const std::vector<std::pair<std::string, size_t>>& after) {
    std::vector<std::string> names;
    for (size_t i = 0; i < before.size(); ++i)
        if (after[i].second > before[i].second) names.push_back(after[i].first);
    return names;
}

} // namespace

// A prepared context recognises a 9 s recording (and its stepwise passes, as the preview runs
// them) without growing a buffer; an unprepared one grows them on that first use, which is what
// the preparation saves. A shorter recording after it in the same buffers gives what it gives
// in a fresh context; one longer than a context was made for leaves it no larger than it was made
// with, whatever buffer it grew (the cache, the encoder's, its threads'), and the next recording
// within the prepared length grows none again.
TEST(AsrPreparedContext, AFirstRecognitionWithinThePreparedLengthGrowsNoBuffer) {
    const std::vector<float> samples = talvora::wav::readSpeechWav(clipWav("long_9s")).samples;
    const std::vector<float> shorter = talvora::wav::readSpeechWav(clipWav("speech_3s")).samples;
    RecognizeOptions options;
    options.maxTokens = 48;
    options.languageField = "auto";
    for (const std::string& name : fixtureModels()) {
        SCOPED_TRACE(name);
        const Model& m = fixtureModel(name);
        ContextOptions prepared;
        prepared.threads = 3;
        prepared.preparedSeconds = 10;
        RecognitionContext context = m.makeContext(prepared);
        const auto before = capacities(context);
        const RecognitionResult r = m.recognize(context, samples.data(), samples.size(), options);
        ASSERT_GT(r.generationTokens, 0);
        EXPECT_EQ(grown(before, capacities(context)), std::vector<std::string>{});

        ContextOptions bare = prepared;
        bare.preparedSeconds = 0;
        RecognitionContext fresh = m.makeContext(bare);
        const auto empty = capacities(fresh);
        EXPECT_EQ(m.recognize(fresh, samples.data(), samples.size(), options).tokenIds, r.tokenIds);
        EXPECT_FALSE(grown(empty, capacities(fresh)).empty());

        // A shorter recording next, in the buffers the longer one left: nothing of it carries over.
        RecognitionContext another = m.makeContext(bare);
        EXPECT_EQ(m.recognize(context, shorter.data(), shorter.size(), options).tokenIds,
                  m.recognize(another, shorter.data(), shorter.size(), options).tokenIds);

        // A recording longer than a context was made for: what its stages handed on goes with it.
        ContextOptions small = prepared;
        small.preparedSeconds = 3;
        RecognitionContext made3 = m.makeContext(small);
        const auto before3 = capacities(made3);
        EXPECT_EQ(m.recognize(made3, samples.data(), samples.size(), options).tokenIds, r.tokenIds);
        EXPECT_EQ(grown(before3, capacities(made3)), std::vector<std::string>{});
        const std::vector<float> within(samples.begin(), samples.begin() + std::min<size_t>(samples.size(), 40000));
        const auto released = capacities(made3);
        m.recognize(made3, within.data(), within.size(), options);
        EXPECT_EQ(grown(released, capacities(made3)), std::vector<std::string>{});
    }
}
