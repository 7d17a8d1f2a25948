// Background listening: between holds every capture chunk that no hold takes is classified by the
// voice-activity detector and its level, cut into segments, and a closed segment is recognised and
// stored with the source "background" when background transcription is on. Nothing is inserted.
//
// The capture callback runs on the audio thread and only hands the chunk to one worker, which asks
// the detector for its probability (the detector's own executor keeps the stream state in chunk
// order) and posts the result to the main thread: chunks reach the segmenter in the order they
// were captured.

#include "app/AppState.h"
#include "app/AppStateImpl.h"
#include "app/BackgroundSegmenter.h"

#include "base/Clock.h"
#include "base/MainThread.h"
#include "base/SerialExecutor.h"
#include "base/Utf8Text.h"
#include "core/AppLogger.h"
#include "core/HistoryManager.h"
#include "core/LocalHistoryStore.h"
#include "core/PermissionManager.h"
#include "speech/ASREngine.h"
#include "speech/AudioCaptureManager.h"
#include "speech/VoiceActivityDetector.h"

namespace talvora {

namespace {

// The engine's errors by their case name, as the log has always given them.
const char* kindName(const ASRError& e) {
    switch (e.kind()) {
    case ASRError::Kind::modelNotLoaded: return "modelNotLoaded";
    case ASRError::Kind::emptyAudio: return "emptyAudio";
    case ASRError::Kind::loadCancelled: return "loadCancelled";
    }
    return "unknown";
}

} // namespace

void AppState::startBackgroundListen() {
    if (shutDown_) return;
    if (backgroundSuspended_) {
        logDebug("startBackgroundListen: suspended by power policy, skipping");
        return;
    }
    if (bgListeningActive_ && audioCaptureManager_->onBackgroundAudio()) {
        logDebug("startBackgroundListen: already active, skipping reactivation");
        return;
    }
    if (engineState_ != EngineState::ready) {
        logInfo("startBackgroundListen: engine not ready, deferring");
        return;
    }
    if (permissions_.microphoneStatus() != PermissionStatus::granted) {
        logInfo("startBackgroundListen: mic not granted, deferring");
        return;
    }
    logInfo("startBackgroundListen: activating background listen");
    impl_->segmenter.reset();
    impl_->bgIsFlushing = false;
    const unsigned long long run = ++impl_->bgListenRun;
    if (!impl_->backgroundWorker) impl_->backgroundWorker = std::make_unique<SerialExecutor>("talvora.background-vad");
    // Queued on the detector's executor before any chunk of this run.
    voiceActivityDetector_->reset();

    SerialExecutor* worker = impl_->backgroundWorker.get();
    VoiceActivityDetector* detector = voiceActivityDetector_.get();
    auto deliver = lifetime_.guard([this, run](const std::vector<float>& samples, double rms, float probability) {
        if (run == impl_->bgListenRun && bgListeningActive_) handleBackgroundAudio(samples, rms, probability);
    });
    audioCaptureManager_->setOnBackgroundAudio(
        [worker, detector, deliver](const std::vector<float>& samples, double rms) {
            // Audio thread: hand over and return.
            worker->post([detector, deliver, samples, rms] {
                float probability = 0.0f;
                try {
                    probability = detector->process(samples).get();
                } catch (...) {
                    probability = 0.0f;
                }
                postToMain([deliver, samples, rms, probability] { deliver(samples, rms, probability); });
            });
        });
    bgListeningActive_ = true;
}

void AppState::stopBackgroundListen() {
    logInfo("stopBackgroundListen: deactivating");
    audioCaptureManager_->setOnBackgroundAudio(nullptr);
    bgListeningActive_ = false;
    ++impl_->bgListenRun;
    if (impl_->segmenter.bufferedSamples() == 0) return;
    if (enabled_) {
        flushBackgroundAudio(impl_->segmenter.takeOpenSegment());
    } else {
        logDebug("stopBackgroundListen: discarding buffer (background disabled)");
        impl_->segmenter.takeOpenSegment();
    }
}

void AppState::handleBackgroundAudio(const std::vector<float>& samples, double rms, float speechProbability) {
    if (!enabled_ || backgroundSuspended_ || isHolding_ || impl_->bgIsFlushing) return;
    BackgroundSegmenterSettings settings;
    settings.silenceThreshold = silenceThreshold_;
    settings.maxSegmentSeconds = backgroundMaxSegmentSeconds_;
    settings.vadFilter = backgroundVADFilterEnabled_;
    if (auto closed = impl_->segmenter.handle(samples, rms, speechProbability, clock_.now(), settings))
        flushBackgroundAudio(std::move(closed->samples));
}

void AppState::flushBackgroundAudio(std::vector<float> samples) {
    if (!backgroundSegmentWorthRecognising(samples, backgroundTranscribeEnabled_, backgroundVADFilterEnabled_)) return;
    if (shutDown_) {
        // Quitting closed it: it goes with the recordings that quitting keeps for the next start.
        trackRecording(std::move(samples), "background", recognitionPrompt(), asrModel_);
        return;
    }
    impl_->bgIsFlushing = true;
    lifetime_.postToMain([this, samples = std::move(samples)]() mutable {
        if (shutDown_) {
            trackRecording(std::move(samples), "background", recognitionPrompt(), asrModel_);
            impl_->bgIsFlushing = false;
            return;
        }
        if (!enabled_) {
            logDebug("Background flush: background disabled, aborting");
            impl_->bgIsFlushing = false;
            return;
        }
        // A segment that finds the engine without a model (a first load, a reload) waits for one,
        // as a hold's recording does; nothing is shown for it meanwhile.
        auto job = trackRecording(std::move(samples), "background", recognitionPrompt(), asrModel_);
        job->recognised = [this](const ASRResult& r) {
            storeBackgroundTranscript(r);
            impl_->bgIsFlushing = false;
        };
        job->failed = [this](const std::exception& e) {
            const auto* asr = dynamic_cast<const ASRError*>(&e);
            logError(std::string("Background flush transcription failed: ") + (asr ? kindName(*asr) : e.what()));
            impl_->bgIsFlushing = false;
        };
        recognizeKept(std::move(job));
    });
}

void AppState::storeBackgroundTranscript(const ASRResult& r) {
    const std::string text = text::trimmed(r.text);
    if (text.empty()) {
        logDebug("Background flush: empty transcript");
        return;
    }
    if (!backgroundTranscriptKept(text, backgroundVADFilterEnabled_)) return;
    logInfo("Background listen: transcribed " + std::to_string(text::characterCount(text)) +
            " chars, lang=" + r.language.value_or("unknown"));
    localHistoryStore_.insert(text, r.totalTime, recognisedModelKey(r), "background", text, std::nullopt, r.language);
    lastTranscriptionTime_ = clock_.wallTime();
    if (enabled_) applyPowerPolicy();
    historyManager_->refresh(true, false);
}

} // namespace talvora
