// Recordings from the end of their capture until their road ends: quitting keeps on disk those it
// could not recognise within its bound (the engine had no model, or the recognition ran long),
// and the next start recognises them and stores their history rows.

#include "app/AppState.h"
#include "app/AppStateImpl.h"

#include "base/Clock.h"
#include "base/FutureContinuation.h"
#include "base/Utf8Text.h"
#include "core/AppLogger.h"
#include "core/HistoryManager.h"
#include "core/LocalHistoryStore.h"
#include "speech/ASREngine.h"
#include "speech/KeptRecordings.h"

#include <algorithm>

namespace talvora {

namespace {

constexpr double sampleRate = 16000.0;
constexpr const char* earlierRunPrefix = "Kept recording";

KeptRecordings keptRecordingsBeside(const LocalHistoryStore& history) {
    return KeptRecordings(KeptRecordings::folderBeside(history.dbPath()));
}

} // namespace

std::shared_ptr<KeptRecognition> AppState::trackRecording(std::vector<float> samples, std::string source,
                                                                     RecognitionPrompt prompt, std::string asrModel) {
    auto recording = std::make_shared<KeptRecognition>();
    recording->samples = std::move(samples);
    recording->logPrefix = source == "background" ? "Background flush" : "processHoldAudio";
    recording->source = std::move(source);
    recording->prompt = std::move(prompt);
    recording->asrModel = std::move(asrModel);
    recording->recordedAt = clock_.wallTime();
    impl_->recordings.push_back(recording);
    return recording;
}

void AppState::untrackRecording(const std::shared_ptr<KeptRecognition>& recording) {
    auto& all = impl_->recordings;
    all.erase(std::remove(all.begin(), all.end(), recording), all.end());
}

bool AppState::recordingsBeingRecognised() const {
    // A hold between its start and its delivery keeps a model in use; a background segment or a
    // recording of an earlier run is only marked while the engine recognises it.
    if (engineLoading_->leased()) return true;
    return std::any_of(impl_->recordings.begin(), impl_->recordings.end(),
                       [](const auto& r) { return r->recognising; });
}

void AppState::keepRecordingsForNextStart() {
    std::vector<std::shared_ptr<KeptRecognition>> left;
    left.swap(impl_->recordings);
    if (left.empty()) return;
    const KeptRecordings store = keptRecordingsBeside(localHistoryStore_);
    for (const auto& r : left) {
        r->keptForNextStart = true;
        r->modelUse.reset();
        if (r->keptFile || r->samples.empty()) continue; // one read at this start stays where it is
        KeptRecording kept{r->samples, r->source, r->asrModel, r->prompt, r->recordedAt};
        const std::string length = fixedText(r->samples.size() / sampleRate, 2) + "s";
        if (store.save(kept))
            logInfo("shutdown: kept a recording of " + length + " (" + r->source + ") for the next start");
        else
            logError("shutdown: could not keep a recording of " + length + " in " + store.folder().string());
    }
}

void AppState::recognizeRecordingsOfEarlierRun() {
    if (impl_->earlierRecordingsTaken || shutDown_) return;
    impl_->earlierRecordingsTaken = true;
    for (const auto& file : keptRecordingsBeside(localHistoryStore_).list()) {
        auto kept = KeptRecordings::load(file);
        if (!kept) {
            logWarn(std::string(earlierRunPrefix) + ": " + file.filename().string() + " cannot be read, left in place");
            continue;
        }
        logInfo(std::string(earlierRunPrefix) + ": recognising " + fixedText(kept->samples.size() / sampleRate, 2) +
                "s (" + kept->source + ") that an earlier run kept");
        auto job = trackRecording(std::move(kept->samples), kept->source, kept->prompt, kept->asrModel);
        job->recordedAt = kept->recordedAt;
        job->keptFile = file;
        job->logPrefix = earlierRunPrefix;
        KeptRecognition* raw = job.get(); // the job owns its callbacks
        job->recognised = [this, raw](const ASRResult& r) { storeRecordingOfEarlierRun(*raw, r); };
        job->failed = [this](const std::exception& e) {
            logError(std::string(earlierRunPrefix) + ": recognition failed: " + e.what() + ", left for the next start");
        };
        recognizeKept(job);
    }
}

void AppState::storeRecordingOfEarlierRun(const KeptRecognition& recording, const ASRResult& r) {
    const std::string text = text::trimmed(r.text);
    const bool background = recording.source == "background";
    const bool kept = !text.empty() && (background ? backgroundTranscriptKept(text, backgroundVADFilterEnabled_)
                                                   : !isFillerOnly(text));
    if (kept) {
        // Stored as the run that recorded it would have stored it while quitting: not pasted, not
        // rewritten. The row names the model that recognised it.
        HistoryEntry row;
        row.text = text;
        row.duration = background ? std::optional<double>(r.totalTime) : std::nullopt;
        row.model = recognisedModelKey(r);
        row.source = recording.source;
        row.rawText = text;
        if (background) row.detectedLanguage = r.language;
        if (!localHistoryStore_.insert(row)) {
            logError(std::string(earlierRunPrefix) + ": its row could not be stored, left for the next start");
            return;
        }
        logInfo(std::string(earlierRunPrefix) + ": stored, chars=" + std::to_string(text::characterCount(text)));
        historyManager_->refresh(true, false);
    } else {
        logInfo(std::string(earlierRunPrefix) + ": no text to store");
    }
    if (recording.keptFile) KeptRecordings::remove(*recording.keptFile);
}

void AppState::recognizeKept(std::shared_ptr<KeptRecognition> job) {
    // The engine takes the inference lock itself. The samples stay with the job until it has a text;
    // it is recognised with the prompt it was recorded with, whatever the settings are now.
    job->recognising = true;
    auto result = asrEngine_->transcribe(
        job->samples, job->prompt.language, job->prompt.hotwords, job->prompt.sceneContext, recognitionMaxTokens,
        job->source == "background" ? RecognitionPriority::background : RecognitionPriority::hold);
    continueOnMain("a recognition", std::move(result), life(), [this, job](std::future<ASRResult>& f) {
        job->recognising = false;
        if (job->keptForNextStart) {
            // Quitting kept it on disk meanwhile: the next start stores its row, not this run.
            logInfo(job->logPrefix + ": recognised after it was kept for the next start, left to that");
            return;
        }
        ASRResult r;
        try {
            r = f.get();
        } catch (const ASRError& e) {
            // No model in the engine (it is loading or reloading): the recording waits for one,
            // and quitting meanwhile keeps it for the next start.
            if (e.kind() == ASRError::Kind::modelNotLoaded) {
                waitForEngineThenRecognize(job, e.what());
                return;
            }
            untrackRecording(job);
            job->failed(e);
            return;
        } catch (const std::exception& e) {
            untrackRecording(job);
            job->failed(e);
            return;
        }
        if (job->waitingSince) logInfo(job->logPrefix + ": recognised once the engine was ready");
        untrackRecording(job);
        job->recognised(r);
    });
}

void AppState::waitForEngineThenRecognize(std::shared_ptr<KeptRecognition> job, const std::string& reason) {
    if (!job->waitingSince) {
        job->waitingSince = clock_.now();
        logWarn(job->logPrefix + ": " + reason + ", keeping the recording until the engine is ready");
        if (job->waits) job->waits();
        // Nothing is in use while the recording waits: a reload that waits for this hold may go on.
        job->modelUse.reset();
    }
    if (shutDown_) return; // quitting keeps it for the next start
    if (clock_.now() - *job->waitingSince >= recognitionWaitSeconds) {
        logError(job->logPrefix + ": engine not ready after " + fixedText(recognitionWaitSeconds, 0) + "s, giving up");
        untrackRecording(job);
        job->failed(ASRError(ASRError::Kind::modelNotLoaded));
        return;
    }
    scheduleOnce(recognitionRetrySeconds, lifetime_.guard([this, job, reason] {
        if (shutDown_) return;
        if (asrEngine_->state().kind == ASREngine::State::Kind::ready) {
            recognizeKept(job);
            return;
        }
        waitForEngineThenRecognize(job, reason);
    }));
}

} // namespace talvora
