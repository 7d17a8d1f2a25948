// The cutting of background audio into segments and the checks a segment and its transcript pass,
// chunk by chunk at given times.

#include "app/BackgroundSegmenter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace talvora {
namespace {

constexpr size_t chunk = 4096; // 0.256 s
constexpr double chunkSeconds = chunk / 16000.0;

std::vector<float> tone(size_t n = chunk, float amplitude = 0.2f) {
    std::vector<float> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = (i % 40) < 20 ? amplitude : -amplitude;
    return v;
}

class Segmenter : public ::testing::Test {
protected:
    BackgroundSegmenter seg;
    BackgroundSegmenterSettings settings;
    double now = 100.0;

    std::optional<BackgroundSegmenter::Closed> feed(bool sound, double prob = 0.0) {
        auto r = seg.handle(tone(), sound ? 0.2 : 0.0, prob, now, settings);
        now += chunkSeconds;
        return r;
    }
};

TEST_F(Segmenter, SoundByProbabilityOrLevelWithTheLevelFloor) {
    struct Case {
        double threshold;
        float prob;
        double rms;
        bool sound;
    } cases[] = {
        {0.015, 0.39f, 0.0149, false}, {0.015, 0.39f, 0.015, true},
        {0.015, 0.4f, 0.0, true},      {0.001, 0.0f, 0.002, false},
        {0.001, 0.0f, 0.003, true},    {std::numeric_limits<double>::quiet_NaN(), 0.0f, 0.0149, false},
    };
    for (const auto& c : cases) {
        BackgroundSegmenter s;
        BackgroundSegmenterSettings st;
        st.silenceThreshold = c.threshold;
        s.handle(tone(), c.rms, c.prob, 0, st);
        EXPECT_EQ(s.segmentOpen(), c.sound) << c.threshold << " " << c.prob << " " << c.rms;
    }
}

TEST_F(Segmenter, AudioBeforeTheFirstSoundIsDroppedAndTwoSecondsOfSilenceCloseTheSegment) {
    feed(false);
    EXPECT_EQ(seg.bufferedSamples(), 0u);
    EXPECT_FALSE(feed(true));
    int silent = 0;
    std::optional<BackgroundSegmenter::Closed> closed;
    while (!closed && silent < 20) {
        closed = feed(false);
        ++silent;
    }
    ASSERT_TRUE(closed);
    // The chunk handled 2 s or more after the sound: the sound plus about 2 s of silence.
    EXPECT_EQ(silent, static_cast<int>(std::ceil(2.0 / chunkSeconds)));
    EXPECT_EQ(closed->samples.size(), (silent + 1) * chunk);
    EXPECT_FALSE(seg.segmentOpen());
    EXPECT_EQ(seg.totalFrames(), 0);
}

TEST_F(Segmenter, ContinuousSpeechIsCutAtTheMaximumLength) {
    settings.maxSegmentSeconds = 3.0;
    std::optional<BackgroundSegmenter::Closed> closed;
    int chunks = 0;
    while (!closed && chunks < 100) {
        closed = feed(true);
        ++chunks;
    }
    ASSERT_TRUE(closed);
    EXPECT_GE(closed->samples.size() / 16000.0, 3.0);
    EXPECT_LT(closed->samples.size() / 16000.0, 3.0 + chunkSeconds);
    // Silence after the cut opens nothing; the next sound does.
    feed(false);
    EXPECT_FALSE(seg.segmentOpen());
    feed(true);
    EXPECT_TRUE(seg.segmentOpen());
}

TEST_F(Segmenter, UnusableMaximumLengthsFallBackToTheDefault) {
    for (double stored :
         {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(), 0.0, -4.0, 1e12})
        EXPECT_EQ(BackgroundSegmenter::effectiveMaxSeconds(stored), 15.0) << stored;
    EXPECT_EQ(BackgroundSegmenter::effectiveMaxSeconds(30.0), 30.0);

    settings.maxSegmentSeconds = 0.0; // would otherwise close a segment at every chunk
    feed(true);
    EXPECT_TRUE(seg.segmentOpen());
}

TEST_F(Segmenter, ALowSpeechRatioIsDroppedOnlyWithTheFilterOn) {
    for (bool filter : {true, false}) {
        BackgroundSegmenter s;
        BackgroundSegmenterSettings st;
        st.vadFilter = filter;
        st.maxSegmentSeconds = 60.0;
        double t = 0;
        // One sound chunk among more than fifty: below 2 %. The sound's time lies in the past
        // only for the clock, so the segment stays open until the length limit.
        s.handle(tone(), 0.2, 0, t, st);
        std::optional<BackgroundSegmenter::Closed> closed;
        for (int i = 0; i < 240 && !closed; ++i) {
            closed = s.handle(tone(), 0.0, 0, t, st); // no time passes: silence never reaches 2 s
            t += 0;
        }
        EXPECT_EQ(closed.has_value(), !filter);
        EXPECT_FALSE(s.segmentOpen());
    }
}

TEST_F(Segmenter, ClosedSegmentChecks) {
    EXPECT_FALSE(backgroundSegmentWorthRecognising(tone(16000), false, true));        // transcription off
    EXPECT_FALSE(backgroundSegmentWorthRecognising(tone(12000), true, true));         // 0.75 s
    EXPECT_TRUE(backgroundSegmentWorthRecognising(tone(12800), true, true));          // 0.8 s
    EXPECT_FALSE(backgroundSegmentWorthRecognising(tone(16000, 0.001f), true, true)); // RMS
    EXPECT_FALSE(backgroundSegmentWorthRecognising(tone(16000, 0.025f), true, true)); // peak
    EXPECT_TRUE(backgroundSegmentWorthRecognising(tone(16000, 0.025f), true, false));
}

TEST_F(Segmenter, TranscriptFilters) {
    EXPECT_FALSE(backgroundTranscriptKept("嗯嗯。", true));
    EXPECT_TRUE(backgroundTranscriptKept("嗯嗯。", false));
    std::string cap;
    for (int i = 0; i < 499; ++i) cap += "字";
    EXPECT_TRUE(backgroundTranscriptKept(cap, true));
    EXPECT_FALSE(backgroundTranscriptKept(cap + "字", true));
    EXPECT_FALSE(backgroundTranscriptKept(cap + "字", false));
    EXPECT_TRUE(backgroundTranscriptKept("turn the lights on", true));
}

} // namespace
} // namespace talvora
