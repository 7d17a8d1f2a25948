#include "speech/StreamingASRCoordinator.h"

#include "base/Utf8Text.h"
#include "core/AppLogger.h"
#include "speech/ASREngine.h"
#include "speech/ModelAudio.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <stdexcept>

namespace talvora {

namespace {

using SteadyClock = std::chrono::steady_clock;

double secondsSince(SteadyClock::time_point t) {
    return std::chrono::duration<double>(SteadyClock::now() - t).count();
}

} // namespace

StreamingASRCoordinator::StreamingASRCoordinator(ASREngine& engine, std::string language,
                                                 std::vector<std::string> hotwords,
                                                 std::optional<std::string> sceneContext, int maxTokens,
                                                 double transcriptionInterval)
    : engine_(engine), language_(std::move(language)), hotwords_(std::move(hotwords)),
      sceneContext_(sceneContext && !sceneContext->empty() ? sceneContext : std::nullopt),
      maxTokens_(std::clamp(maxTokens, 1, maxGeneratedTokens)),
      intervalSamples_(std::isfinite(transcriptionInterval) && transcriptionInterval > 0
                           ? std::max(1, static_cast<int>(std::lround(transcriptionInterval * modelSampleRate)))
                           : minRecognitionSamples),
      recognition_(std::make_unique<StreamingRecognition>(language_, hotwords_, sceneContext_, maxTokens_,
                                                          &stopCycle_)) {}

StreamingASRCoordinator::~StreamingASRCoordinator() {
    finalizing_.store(true);
    executor_.drain();
}

void StreamingASRCoordinator::start(PreviewCallback onPreview) {
    executor_.post([this, onPreview = std::move(onPreview)] {
        logInfo("StreamingASRCoordinator.start: language=" + language_);
        recognition_ =
            std::make_unique<StreamingRecognition>(language_, hotwords_, sceneContext_, maxTokens_, &stopCycle_);
        samplesAtLastTranscription_ = coveredSamples_ = 0;
        cyclePending_ = false;
        onPreview_ = onPreview;
        isStreaming_ = true;
    });
}

void StreamingASRCoordinator::processAudioChunk(std::vector<float> chunk) {
    handedOver_.fetch_add(chunk.size());
    executor_.post([this, chunk = std::move(chunk)]() mutable { handleChunk(std::move(chunk)); });
}

void StreamingASRCoordinator::handleChunk(std::vector<float> chunk) {
    if (!isStreaming_) return;
    recognition_->append(chunk);
    const size_t n = recognition_->buffer().size();
    if (n < static_cast<size_t>(minRecognitionSamples) ||
        n - std::min(n, samplesAtLastTranscription_) < static_cast<size_t>(intervalSamples_))
        return;
    samplesAtLastTranscription_ = n;
    if (cyclePending_) return; // the waiting cycle will take this audio too
    cyclePending_ = true;
    char secs[32];
    std::snprintf(secs, sizeof secs, "%.1f", n / double(modelSampleRate));
    logDebug(std::string("StreamingASRCoordinator: cycle (") + secs + "s audio)");
    executor_.post([this] {
        cyclePending_ = false;
        if (finalizing_.load() || !isStreaming_) return;
        try {
            runCycle(false);
        } catch (...) {
            // A cycle's failure leaves the preview as it was.
        }
    });
}

namespace {
std::mutex observerMutex;
std::function<void(const StreamingASRCoordinator::CycleStats&)> cycleObserver;
} // namespace

void StreamingASRCoordinator::setCycleObserver(std::function<void(const CycleStats&)> observer) {
    std::lock_guard lock(observerMutex);
    cycleObserver = std::move(observer);
}

StreamingASRCoordinator::CycleStats StreamingASRCoordinator::lastCycleStats() const {
    std::lock_guard lock(statsMutex_);
    return lastStats_;
}

bool StreamingASRCoordinator::cycleStopped(bool isLast, bool commit) const {
    if (isLast) return false;
    if (stopCycle_.load()) return true;
    // finalize() may have come after it looked at this cycle.
    return finalizing_.load() && (commit || handedOver_.load() > cycleSamples_);
}

void StreamingASRCoordinator::runCycle(bool isLast) {
    StreamingRecognition& recognition = *recognition_;
    samplesAtLastTranscription_ = std::max(samplesAtLastTranscription_, recognition.buffer().size());
    coveredSamples_ = 0;
    std::shared_ptr<RecognitionModel> lent = engine_.borrowModel().get();
    if (!lent) throw ASRError(ASRError::Kind::modelNotLoaded);
    // A model that only recognises whole recordings gives no preview: the hold's own whole
    // recognition makes the transcript.
    StepwiseSpeechModel* model = lent->stepwise();
    if (!model) return;
    const std::vector<float> audio = recognition.buffer();
    cycleSamples_ = recognition.droppedSamples() + audio.size();
    lastCycleSamples_.store(cycleSamples_);
    runningCycleCommits_.store(false);
    runningCycleSamples_.store(cycleSamples_);
    struct Running {
        std::atomic<size_t>& samples;
        ~Running() { samples.store(0); }
    } running{runningCycleSamples_};
    CycleStats stats;
    stats.samples = cycleSamples_;
    stats.last = isLast;
    if (isLast) stats.startedAfterFinalize = secondsSince(finalizeCalled_);
    const StreamingRecognition::Control control{
        [this, isLast](bool commit) { return cycleStopped(isLast, commit); },
        [this] { runningCycleCommits_.store(true); }};
    StreamingRecognition::CycleText result;
    try {
        result = recognition.work(lent, *model, audio, isLast, stats, control);
    } catch (...) {
        if (!cycleStopped(isLast, runningCycleCommits_.load())) throw;
        cyclesStopped_.fetch_add(1);
        logDebug("StreamingASRCoordinator: cycle stopped for the last one");
        throw StreamingRecognition::Stopped();
    }
    cyclesRun_.fetch_add(1);
    {
        std::lock_guard lock(statsMutex_);
        lastStats_ = stats;
    }
    {
        std::lock_guard lock(observerMutex);
        if (cycleObserver) cycleObserver(stats);
    }

    const StreamingRecognition::CycleEnd end = recognition.finish(result);
    if (end.preview) {
        cyclesPublished_.fetch_add(1);
        if (onPreview_) onPreview_(*end.preview);
    }
    coveredSamples_ = result.commit ? 0 : recognition.buffer().size();
    if (result.commit) {
        if (!isLast) lastCycleSamples_.store(end.committedSamples); // the tail waits for the next cycle
        samplesAtLastTranscription_ =
            samplesAtLastTranscription_ > end.droppedSamples ? samplesAtLastTranscription_ - end.droppedSamples : 0;
    }
}

Future<bool> StreamingASRCoordinator::cancel() {
    finalizing_.store(true); // a waiting cycle does not run
    stopCycle_.store(true);  // a running one stops
    return executor_.submit([this] {
        stopCycle_.store(false);
        isStreaming_ = false;
        onPreview_ = nullptr;
        recognition_->endUse();
        logInfo("StreamingASRCoordinator.cancel: stopped without a last cycle");
        return true;
    });
}

Future<std::string> StreamingASRCoordinator::finalize() {
    finalizeCalled_ = SteadyClock::now();
    finalizing_.store(true); // a cycle still waiting gives way to the last one
    // A cycle under way that leaves audio out stops at its next layer or token.
    const size_t running = runningCycleSamples_.load();
    if (running != 0 && (runningCycleCommits_.load() || handedOver_.load() > running)) stopCycle_.store(true);
    return executor_.submit([this] {
        stopCycle_.store(false);
        StreamingRecognition& recognition = *recognition_;
        const size_t buffered = recognition.buffer().size();
        logInfo("StreamingASRCoordinator.finalize: " + std::to_string(buffered) + " samples");
        const bool wasStreaming = isStreaming_;
        isStreaming_ = false;
        // After a commit the buffer holds the tail that the committed text left out: it is
        // recognised however short it is, or its words would be lost.
        const size_t least = recognition.droppedSamples() > 0 ? 1 : static_cast<size_t>(minRecognitionSamples);
        // A cycle that recognised all of the buffer has the final text already.
        const bool covered = coveredSamples_ != 0 && coveredSamples_ == buffered;
        bool lastCycleFailed = false;
        if (wasStreaming && buffered >= least && !covered) {
            try {
                runCycle(true);
            } catch (const std::exception& e) {
                lastCycleFailed = true;
                logError(std::string("StreamingASRCoordinator.finalize: ") + e.what());
            }
        }
        onPreview_ = nullptr;
        recognition.endUse();
        std::string final = recognition.text();
        if (lastCycleFailed) {
            // The text so far leaves out the end of what was said: the whole recording is
            // recognised instead, and when that fails too its error is the result.
            logInfo("StreamingASRCoordinator.finalize: recognising the whole recording, " +
                    std::to_string(recognition.recording().size()) + " samples");
            ASRResult whole = engine_.transcribe(recognition.recording(), language_, hotwords_, sceneContext_, maxTokens_).get();
            final = text::trimmed(whole.text);
        }
        // The user's words go to the log at debug level only.
        logInfo("StreamingASRCoordinator.finalize: final text length=" + std::to_string(final.size()));
        logDebug("StreamingASRCoordinator.finalize: final text='" + final + "'");
        return final;
    });
}

} // namespace talvora
