#pragma once
// Cuts background audio into segments: every chunk is sound or silence (by its speech probability
// or its level), the first sound opens a segment, and enough silence or the maximum length closes
// it. Also the checks a closed segment and its transcript pass before anything is stored. Pure
// logic over given times, so it can be tested chunk by chunk.

#include <optional>
#include <string>
#include <vector>

namespace talvora {

struct BackgroundSegmenterSettings {
    double silenceThreshold = 0.015; // level from which a chunk is sound
    double maxSegmentSeconds = 15.0;
    bool vadFilter = true;
};

class BackgroundSegmenter {
public:
    static constexpr double levelFloor = 0.003;
    static constexpr double silenceToClose = 2.0; // seconds
    static constexpr double minSegmentSeconds = 0.8;
    static constexpr float speechThreshold = 0.4f;
    static constexpr double minSpeechRatio = 0.02;
    static constexpr double rmsFloor = 0.002;
    static constexpr double peakFloor = 0.03;

    // A closed segment that passed the speech-ratio test.
    struct Closed {
        std::vector<float> samples;
    };

    // Empties the open segment and the counters (a new listening run).
    void reset();

    // One chunk handled at `now` (monotonic seconds). Returns the samples of a segment that this
    // chunk closed and that goes on to the flush.
    std::optional<Closed> handle(const std::vector<float>& samples, double rms, float speechProbability, double now,
                                 const BackgroundSegmenterSettings& settings);

    // Takes out the open segment's samples (empty when none), leaving the counters.
    std::vector<float> takeOpenSegment();

    bool segmentOpen() const { return bufferStartTime_.has_value(); }
    size_t bufferedSamples() const { return buffer_.size(); }
    int speechFrames() const { return speechFrames_; }
    int totalFrames() const { return totalFrames_; }

    // The threshold in force: the stored one within its floor (a value that is not a number gives
    // the default).
    static double effectiveThreshold(double stored);
    // The maximum segment length in force: a stored value that is not a finite number of seconds
    // between 0.8 and 120 gives the default of 15.
    static double effectiveMaxSeconds(double stored);

private:
    void clear();

    std::vector<float> buffer_;
    int speechFrames_ = 0;
    int totalFrames_ = 0;
    std::optional<double> lastSoundTime_;
    std::optional<double> bufferStartTime_;
};

// The synchronous checks of a closed segment before it is recognised; logs why it is dropped.
bool backgroundSegmentWorthRecognising(const std::vector<float>& samples, bool transcribeEnabled, bool vadFilter);

// Why a background transcript is not stored (logged), or none when it is kept. text is trimmed.
bool backgroundTranscriptKept(const std::string& text, bool vadFilter);

} // namespace talvora
