/*
 * Each chunk is judged as sound or silence. The first sound opens a segment, and every later
 * chunk, silent or not, is buffered while speech chunks are counted. When the segment closes, one
 * with too little speech is dropped; otherwise its samples are handed out and the state cleared.
 * The two free functions are later gates: one checks the closed samples by switch, length, RMS and
 * peak; the other checks the recognised text by hallucination set, filler and length.
 */
#include "app/BackgroundSegmenter.h"

#include "app/AppStateImpl.h"
#include "app/TranscriptFilters.h"
#include "base/Utf8Text.h"
#include "core/AppLogger.h"
#include "speech/ModelAudio.h"

#include <cmath>

namespace talvora {

namespace {
constexpr size_t maxTranscriptChars = 499;
}

// A stored value that is not finite gives 0.015, and one below the floor is raised: 0.001 becomes
// 0.003, while 0.02 stays.
double BackgroundSegmenter::effectiveThreshold(double stored) {
    if (!std::isfinite(stored)) return 0.015;
    return stored >= levelFloor ? stored : levelFloor;
}

// For example, 0.5 or 200 gives 15, NaN gives 15, and 30 stays 30.
double BackgroundSegmenter::effectiveMaxSeconds(double stored) {
    if (!std::isfinite(stored) || stored < minSegmentSeconds || stored > 120.0) return 15.0;
    return stored;
}

// Keeps lastSoundTime_; only reset forgets it.
void BackgroundSegmenter::clear() {
    buffer_.clear();
    bufferStartTime_.reset();
    speechFrames_ = 0;
    totalFrames_ = 0;
}

void BackgroundSegmenter::reset() {
    clear();
    lastSoundTime_.reset();
}

// The swap leaves buffer_ empty, but the counters keep their values until clear runs.
std::vector<float> BackgroundSegmenter::takeOpenSegment() {
    std::vector<float> out;
    out.swap(buffer_);
    bufferStartTime_.reset();
    return out;
}

std::optional<BackgroundSegmenter::Closed> BackgroundSegmenter::handle(const std::vector<float>& samples, double rms,
                                                                       float speechProbability, double now,
                                                                       const BackgroundSegmenterSettings& settings) {
    // A chunk counts as sound if either the speech probability reaches 0.4 or the level reaches
    // the threshold.
    const bool sound = speechProbability >= speechThreshold || rms >= effectiveThreshold(settings.silenceThreshold);
    if (sound) {
        if (!bufferStartTime_) {
            bufferStartTime_ = now;
            logDebug("Background listen: speech started");
        }
        lastSoundTime_ = now;
    }
    // Once a segment is open, silent chunks are buffered too, so pauses stay inside the segment.
    if (!bufferStartTime_) return std::nullopt; // audio before the first sound is not kept
    buffer_.insert(buffer_.end(), samples.begin(), samples.end());
    ++totalFrames_;
    if (sound) ++speechFrames_;

    // Duration comes from the buffered sample count, while silence comes from the chunk times.
    const double duration = buffer_.size() / double(modelSampleRate);
    const double silence = lastSoundTime_ ? now - *lastSoundTime_ : std::numeric_limits<double>::infinity();
    // A segment closes after 2 s of silence once it is at least 0.8 s long, or at the maximum
    // length regardless of silence. With the default of 15, nonstop talk closes at 15 s.
    const bool closes = (silence >= silenceToClose && duration >= minSegmentSeconds) ||
                        duration >= effectiveMaxSeconds(settings.maxSegmentSeconds);
    if (!closes) return std::nullopt;

    // For example, 1 speech chunk out of 100 gives 0.01, which is below 0.02 and is dropped when
    // vadFilter is set.
    const double ratio = totalFrames_ > 0 ? static_cast<double>(speechFrames_) / totalFrames_ : 0.0;
    logInfo("Background listen: flushing. duration=" + fixedText(duration, 1) + "s silence=" + fixedText(silence, 1) +
            "s speechRatio=" + fixedText(ratio, 2));
    if (settings.vadFilter && ratio < minSpeechRatio) {
        logDebug("Background listen: skipping low speech ratio (" + fixedText(ratio * 100.0, 0) + "%)");
        clear();
        return std::nullopt;
    }
    // The samples are taken out before clear, which would otherwise discard them.
    Closed closed{takeOpenSegment()};
    clear();
    return closed;
}

// The first failing check returns. Empty samples fail the length test before the RMS division is
// reached.
bool backgroundSegmentWorthRecognising(const std::vector<float>& samples, bool transcribeEnabled, bool vadFilter) {
    if (!transcribeEnabled) {
        logDebug("Background flush: transcribe disabled, skipping");
        return false;
    }
    const double duration = samples.size() / double(modelSampleRate);
    if (duration < BackgroundSegmenter::minSegmentSeconds) {
        logDebug("Background flush: skipping short segment (" + fixedText(duration, 1) + "s)");
        return false;
    }
    if (vadFilter) {
        double sum = 0.0;
        double peak = 0.0;
        for (float s : samples) {
            sum += static_cast<double>(s) * s;
            peak = std::max(peak, static_cast<double>(std::fabs(s)));
        }
        const double rms = samples.empty() ? 0.0 : std::sqrt(sum / samples.size());
        if (rms < BackgroundSegmenter::rmsFloor) {
            logDebug("Background flush: buffer RMS too low (" + fixedText(rms, 4) + ")");
            return false;
        }
        if (peak < BackgroundSegmenter::peakFloor) {
            logDebug("Background flush: peak too low (" + fixedText(peak, 4) + ")");
            return false;
        }
    }
    return true;
}

bool backgroundTranscriptKept(const std::string& text, bool vadFilter) {
    if (vadFilter) {
        // An exact-match lookup, so the text must already be trimmed.
        if (backgroundHallucinationSet().count(text)) {
            logDebug("Background flush: filtered hallucination '" + text + "'");
            return false;
        }
        if (isFillerOnlyText(text)) {
            logDebug("Background flush: filtered filler '" + text + "'");
            return false;
        }
    }
    // Counts characters, not bytes: 499 are kept, and 500 are dropped.
    const size_t chars = text::characterCount(text);
    if (chars > maxTranscriptChars) {
        logDebug("Background flush: filtered runaway output (" + std::to_string(chars) + " chars)");
        return false;
    }
    return true;
}

} // namespace talvora
