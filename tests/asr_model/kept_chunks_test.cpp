// A use that encodes a growing recording piece by piece (the preview's tail, cycle after cycle)
// convolves each full chunk once: a later call takes the chunks whose frames it kept, wherever they
// stand, and gives what a fresh context gives for the same frames.
#include "FixtureData.h"

#include "asr/ContextState.h"
#include "wavfile/WavFile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

using namespace talvora::asr;
using namespace talvora::asr::testing;

namespace {

float largestDifference(const AudioFeatures& a, const AudioFeatures& b) {
    EXPECT_EQ(a.rows, b.rows);
    EXPECT_EQ(a.data.size(), b.data.size());
    float worst = 0;
    for (size_t i = 0; i < std::min(a.data.size(), b.data.size()); ++i)
        worst = std::max(worst, std::fabs(a.data[i] - b.data[i]) / (1.0f + std::fabs(b.data[i])));
    return worst;
}

} // namespace

TEST(AsrKeptChunks, AGrowingTailConvolvesOnlyItsNewChunks) {
    const std::vector<float> samples = talvora::wav::readSpeechWav(clipWav("long_9s")).samples;
    for (const std::string& name : fixtureModels()) {
        SCOPED_TRACE(name);
        const Model& m = fixtureModel(name);
        LogMel mel = m.logMel(samples.data(), samples.size());
        ASSERT_GE(mel.frames, 800);
        ContextOptions options;
        options.threads = 2;
        RecognitionContext context = m.makeContext(options);
        const int& convolved = context.state().encoder.chunksConvolved;
        auto fresh = [&](int first, int count) {
            RecognitionContext once = m.makeContext(options);
            return m.encodeWindow(once, mel, first, count);
        };

        // A tail of six chunks, then the same tail grown by one and a half: the six are taken.
        m.encodeWindow(context, mel, 0, 600);
        EXPECT_EQ(convolved, 6);
        const AudioFeatures grown = m.encodeWindow(context, mel, 0, 750);
        EXPECT_EQ(convolved, 2);
        EXPECT_LT(largestDifference(grown, fresh(0, 750)), 1e-5f);
        // The window it completes: only its last chunk is new.
        const AudioFeatures window = m.encodeWindow(context, mel, 0, 800);
        EXPECT_EQ(convolved, 1);
        EXPECT_LT(largestDifference(window, fresh(0, 800)), 1e-5f);

        // The same frames further to the front (a commit drops the audio before them).
        LogMel moved;
        moved.nMels = mel.nMels;
        moved.frames = mel.frames - 200;
        for (int b = 0; b < mel.nMels; ++b)
            for (int f = 0; f < moved.frames; ++f) moved.data.push_back(mel.at(b, 200 + f));
        const AudioFeatures front = m.encodeWindow(context, moved, 0, 500);
        EXPECT_EQ(convolved, 0);
        EXPECT_LT(largestDifference(front, fresh(200, 500)), 1e-5f);

        // Frames that changed (a louder sound raised the mel's floor) are convolved again.
        mel.data[static_cast<size_t>(5) * mel.frames + 250] += 0.5f;
        const AudioFeatures changed = m.encodeWindow(context, mel, 0, 800);
        EXPECT_EQ(convolved, 1);
        EXPECT_LT(largestDifference(changed, fresh(0, 800)), 1e-5f);

        // A whole recording's recognition keeps nothing for later.
        m.recognize(context, samples.data(), samples.size(), {});
        EXPECT_TRUE(context.state().encoder.keptChunks.empty());
    }
}
