#include "speech/StreamingASRCoordinator.h"

#include "asr/TranscriptHeader.h"
#include "base/Utf8Text.h"
#include "core/AppLogger.h"
#include "speech/ASREngine.h"
#include "speech/LanguagePrompt.h"
#include "speech/MLXInferenceCoordinator.h"
#include "speech/ModelAudio.h"
#include "speech/TextSeam.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace talvora {

namespace {

constexpr int32_t kStopImEnd = 151645;
constexpr int32_t kStopEndOfText = 151643;

using SteadyClock = std::chrono::steady_clock;

double secondsSince(SteadyClock::time_point t) {
    return std::chrono::duration<double>(SteadyClock::now() - t).count();
}

// A cycle that finalize() stopped: it publishes nothing and leaves what it decoded as the draft.
struct CycleStopped : std::runtime_error {
    CycleStopped() : std::runtime_error("preview cycle stopped") {}
};

// Frames [first, first + count) of a log-mel, [bins][count].
std::vector<float> melFrames(const asr::LogMel& mel, int first, int count) {
    std::vector<float> out(static_cast<size_t>(mel.nMels) * count);
    for (int b = 0; b < mel.nMels; ++b)
        std::memcpy(out.data() + static_cast<size_t>(b) * count,
                    mel.data.data() + static_cast<size_t>(b) * mel.frames + first, sizeof(float) * count);
    return out;
}

bool sameFrames(const asr::LogMel& mel, int first, const std::vector<float>& frames) {
    const int count = static_cast<int>(frames.size() / std::max(1, mel.nMels));
    if (first + count > mel.frames) return false;
    for (int b = 0; b < mel.nMels; ++b)
        if (std::memcmp(frames.data() + static_cast<size_t>(b) * count,
                        mel.data.data() + static_cast<size_t>(b) * mel.frames + first, sizeof(float) * count) != 0)
            return false;
    return true;
}

void appendFeatures(std::vector<float>& out, int& rows, const AudioFeatures& f) {
    out.insert(out.end(), f.data.begin(), f.data.end());
    rows += f.tokens;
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
                           : minRecognitionSamples) {}

StreamingASRCoordinator::~StreamingASRCoordinator() {
    finalizing_.store(true);
    executor_.drain();
}

void StreamingASRCoordinator::start(PreviewCallback onPreview) {
    executor_.post([this, onPreview = std::move(onPreview)] {
        logInfo("StreamingASRCoordinator.start: language=" + language_);
        audioBuffer_.clear();
        recording_.clear();
        encodedWindows_.clear();
        previousText_.clear();
        committedText_.clear();
        prefixTokenCount_ = cachedWindows_ = 0;
        samplesAtLastTranscription_ = coveredSamples_ = 0;
        droppedSamples_ = 0;
        cache_.reset();
        suffixEmbeds_.reset();
        draft_.clear();
        cyclePending_ = false;
        // The prompt forces the language only for a language the model knows; otherwise the output
        // opens with a language header that the preview must never show.
        headerExpected_ = !asr::canonicalLanguage(resolveLanguageText(language_)).has_value();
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
    audioBuffer_.insert(audioBuffer_.end(), chunk.begin(), chunk.end());
    recording_.insert(recording_.end(), chunk.begin(), chunk.end());
    const size_t n = audioBuffer_.size();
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

int StreamingASRCoordinator::cacheBase() const {
    int base = prefixTokenCount_;
    for (int i = 0; i < cachedWindows_; ++i) base += encodedWindows_[static_cast<size_t>(i)].features.tokens;
    return base;
}

void StreamingASRCoordinator::runCycle(bool isLast) {
    samplesAtLastTranscription_ = std::max(samplesAtLastTranscription_, audioBuffer_.size());
    coveredSamples_ = 0;
    std::shared_ptr<RecognitionModel> lent = engine_.borrowModel().get();
    if (!lent) throw ASRError(ASRError::Kind::modelNotLoaded);
    // A model that only recognises whole recordings gives no preview: the hold's own whole
    // recognition makes the transcript.
    StepwiseSpeechModel* model = lent->stepwise();
    if (!model) return;
    const std::vector<float> audio = audioBuffer_;
    cycleSamples_ = droppedSamples_ + audio.size();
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
    CycleResult result;
    try {
        result = MLXInferenceCoordinator::shared().withInferenceLock(
            [&] { return incrementalTranscribe(*model, audio, isLast, stats); });
    } catch (...) {
        if (!cycleStopped(isLast, runningCycleCommits_.load())) throw;
        cyclesStopped_.fetch_add(1);
        logDebug("StreamingASRCoordinator: cycle stopped for the last one");
        throw CycleStopped();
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

    std::string full = joinAtSeam(committedText_, result.text);
    if (!full.empty() && full != previousText_) {
        logDebug("StreamingASRCoordinator: '" + previousText_ + "' → '" + full + "'");
        previousText_ = full;
        cyclesPublished_.fetch_add(1);
        if (onPreview_) onPreview_(full);
    }
    if (!result.commit || isLast) coveredSamples_ = audioBuffer_.size();
    if (result.commit) {
        // The full text of this cycle, which covers exactly the windows dropped below (an earlier,
        // longer preview may also have covered the tail, which the next cycle recognises).
        committedText_ = full;
        previousText_.clear();
        const size_t m = encodedWindows_.size();
        const size_t drop = m * samplesPerWindow;
        if (!isLast) lastCycleSamples_.store(droppedSamples_ + drop); // the tail waits for the next cycle
        if (m > 0 && audioBuffer_.size() >= drop) {
            audioBuffer_.erase(audioBuffer_.begin(), audioBuffer_.begin() + drop);
            droppedSamples_ += drop;
            samplesAtLastTranscription_ = samplesAtLastTranscription_ > drop ? samplesAtLastTranscription_ - drop : 0;
        }
        encodedWindows_.clear();
        cache_.reset();
        suffixEmbeds_.reset();
        draft_.clear();
        prefixTokenCount_ = cachedWindows_ = 0;
        coveredSamples_ = 0;
        logInfo("StreamingASRCoordinator: committed text, dropped " + std::to_string(m) + " windows, trimmed " +
                std::to_string(drop) + " samples");
    }
}

StreamingASRCoordinator::CycleResult StreamingASRCoordinator::incrementalTranscribe(StepwiseSpeechModel& model,
                                                                                    const std::vector<float>& audio,
                                                                                    bool isLast, CycleStats& stats) {
    const auto started = SteadyClock::now();
    auto stopIfAsked = [&](bool commit) {
        if (cycleStopped(isLast, commit)) throw CycleStopped();
    };
    stopIfAsked(false);
    asr::LogMel mel = model.logMel(audio);
    const int frames = mel.frames;
    // A window is complete once a frame follows it: its last frame then reads real samples rather
    // than the reflection at the end of the buffer, and stays as it is while the buffer grows.
    const int complete = frames > 0 ? (frames - 1) / nWindowInfer : 0;
    // A kept window serves while its frames are unchanged. They change when a louder sound raises
    // the mel's floor (the maximum over the buffer less 8) above some of their values: then that
    // window and those after it are encoded again.
    size_t valid = 0;
    while (valid < encodedWindows_.size() && static_cast<int>(valid) < complete &&
           sameFrames(mel, static_cast<int>(valid) * nWindowInfer, encodedWindows_[valid].mel))
        ++valid;
    if (valid < encodedWindows_.size()) {
        logDebug("StreamingASRCoordinator: frames of window " + std::to_string(valid) + " changed, encoding again");
        encodedWindows_.resize(valid);
    }
    cachedWindows_ = std::min(cachedWindows_, static_cast<int>(valid));
    for (int w = static_cast<int>(valid); w < complete; ++w) {
        stopIfAsked(false);
        EncodedWindow e;
        e.features = model.encodeWindow(mel, w * nWindowInfer, nWindowInfer, &stopCycle_);
        e.mel = melFrames(mel, w * nWindowInfer, nWindowInfer);
        encodedWindows_.push_back(std::move(e));
        ++stats.windowsEncoded;
        logDebug("StreamingASRCoordinator: encoded window " + std::to_string(w) + ", " +
                 std::to_string(encodedWindows_.back().features.tokens) + " tokens");
    }
    // Two complete windows commit. A committing cycle recognises just those windows, so that its
    // text covers exactly the samples the commit drops; the tail is left to the next cycle. The
    // last cycle has no next one: it takes the tail as well.
    const bool commit = encodedWindows_.size() >= 2;
    if (commit) runningCycleCommits_.store(true);
    stopIfAsked(commit);
    std::optional<AudioFeatures> tail;
    if (frames - complete * nWindowInfer >= 1 && (!commit || isLast))
        tail = model.encodeWindow(mel, complete * nWindowInfer, frames - complete * nWindowInfer, &stopCycle_);
    stats.encodeSeconds = secondsSince(started);
    if (encodedWindows_.empty() && !tail) return {"", false};
    return {decode(model, tail, isLast, commit, stats), commit};
}

std::string StreamingASRCoordinator::decode(StepwiseSpeechModel& model, const std::optional<AudioFeatures>& tail,
                                            bool isLast, bool commit, CycleStats& stats) {
    const int hidden = model.hiddenSize();
    std::vector<int32_t> draft = draft_;
    if (static_cast<int>(draft.size()) > maxTokens_) draft.resize(static_cast<size_t>(maxTokens_));
    const int D = static_cast<int>(draft.size());

    // What the cache lacks: everything when there is none (or it lost what it should hold), else
    // the windows encoded since, the tail and the suffix.
    std::vector<float> input;
    int rows = 0;
    std::unique_ptr<DecoderCache> fresh;
    int freshPrefix = 0;
    std::optional<std::vector<float>> freshSuffix;
    const int base = cache_ ? cacheBase() : 0;
    if (!cache_ || !suffixEmbeds_ || cache_->length() < base) {
        cache_.reset();
        int audioTokens = 0;
        for (const auto& w : encodedWindows_) audioTokens += w.features.tokens;
        if (tail) audioTokens += tail->tokens;
        const std::string field = makeLanguagePrompt(resolveLanguageText(language_), hotwords_, sceneContext_);
        asr::PromptLayout layout = model.buildPrompt(audioTokens, field);
        const int length = static_cast<int>(layout.ids.size());
        input = model.embed(layout.ids);
        rows = length;
        // The audio features take the place of the placeholders.
        if (layout.audioTokens == audioTokens && audioTokens > 0) {
            float* at = input.data() + static_cast<size_t>(layout.audioStart) * hidden;
            for (const auto& w : encodedWindows_) {
                if (w.features.dim != hidden) break;
                at = std::copy(w.features.data.begin(), w.features.data.end(), at);
            }
            if (tail && tail->dim == hidden) std::copy(tail->data.begin(), tail->data.end(), at);
        }
        freshPrefix = layout.audioTokens > 0 ? layout.audioStart : length;
        const int e = layout.audioTokens > 0 ? layout.audioStart + layout.audioTokens : 0;
        freshSuffix.emplace(input.begin() + static_cast<size_t>(e) * hidden, input.end());
        fresh = model.makeCache();
    } else {
        cache_->trim(cache_->length() - base);
        for (size_t i = static_cast<size_t>(cachedWindows_); i < encodedWindows_.size(); ++i)
            appendFeatures(input, rows, encodedWindows_[i].features);
        if (tail) appendFeatures(input, rows, *tail);
        input.insert(input.end(), suffixEmbeds_->begin(), suffixEmbeds_->end());
        rows += static_cast<int>(suffixEmbeds_->size() / static_cast<size_t>(std::max(1, hidden)));
    }
    if (D > 0) {
        std::vector<float> drafted = model.embed(draft);
        input.insert(input.end(), drafted.begin(), drafted.end());
        rows += D;
    }

    auto t = SteadyClock::now();
    DecoderCache& cache = fresh ? *fresh : *cache_;
    // The greedy choice after the prompt and after each draft token, in one pass.
    std::vector<int32_t> choice = model.forwardGreedy(input.data(), rows, cache, D + 1, &stopCycle_);
    if (fresh) {
        cache_ = std::move(fresh);
        prefixTokenCount_ = freshPrefix;
        suffixEmbeds_ = std::move(freshSuffix);
    }
    cachedWindows_ = static_cast<int>(encodedWindows_.size());
    stats.passSeconds = secondsSince(t);
    stats.draftTokens = D;

    // Greedy decoding would have produced the draft up to its first token that differs from the
    // choice before it; the cache keeps the draft that far, and decoding goes on from there.
    int accepted = 0;
    while (accepted < D && static_cast<size_t>(accepted) < choice.size() && choice[accepted] == draft[accepted])
        ++accepted;
    if (accepted < D) cache_->trim(D - accepted);
    stats.acceptedTokens = accepted;
    std::vector<int32_t> kept(draft.begin(), draft.begin() + accepted);
    int32_t next = static_cast<size_t>(accepted) < choice.size() ? choice[accepted] : kStopImEnd;
    t = SteadyClock::now();
    while (static_cast<int>(kept.size()) < maxTokens_ && next != kStopImEnd && next != kStopEndOfText) {
        kept.push_back(next);
        if (static_cast<int>(kept.size()) == maxTokens_) break;
        if (cycleStopped(isLast, commit)) {
            // What was decoded so far is the better draft, unless it only repeats the start of the old one.
            if (!(kept.size() <= draft_.size() && std::equal(kept.begin(), kept.end(), draft_.begin())))
                draft_ = kept;
            throw CycleStopped();
        }
        next = model.nextToken(next, *cache_);
        ++stats.steppedTokens;
    }
    stats.stepSeconds = secondsSince(t);
    draft_ = kept;
    return text::trimmed(asr::splitTranscriptHeader(model.decodeText(kept), headerExpected_).text);
}

Future<std::string> StreamingASRCoordinator::finalize() {
    finalizeCalled_ = SteadyClock::now();
    finalizing_.store(true); // a cycle still waiting gives way to the last one
    // A cycle under way that leaves audio out stops at its next layer or token.
    const size_t running = runningCycleSamples_.load();
    if (running != 0 && (runningCycleCommits_.load() || handedOver_.load() > running)) stopCycle_.store(true);
    return executor_.submit([this] {
        stopCycle_.store(false);
        logInfo("StreamingASRCoordinator.finalize: " + std::to_string(audioBuffer_.size()) + " samples");
        const bool wasStreaming = isStreaming_;
        isStreaming_ = false;
        // After a commit the buffer holds the tail that the committed text left out: it is
        // recognised however short it is, or its words would be lost.
        const size_t least = droppedSamples_ > 0 ? 1 : static_cast<size_t>(minRecognitionSamples);
        // A cycle that recognised all of the buffer has the final text already.
        const bool covered = coveredSamples_ != 0 && coveredSamples_ == audioBuffer_.size();
        bool lastCycleFailed = false;
        if (wasStreaming && audioBuffer_.size() >= least && !covered) {
            try {
                runCycle(true);
            } catch (const std::exception& e) {
                lastCycleFailed = true;
                logError(std::string("StreamingASRCoordinator.finalize: ") + e.what());
            }
        }
        onPreview_ = nullptr;
        cache_.reset();
        suffixEmbeds_.reset();
        encodedWindows_.clear();
        draft_.clear();
        std::string final = previousText_.empty() ? committedText_ : previousText_;
        if (lastCycleFailed) {
            // The text so far leaves out the end of what was said: the whole recording is
            // recognised instead, and when that fails too its error is the result.
            logInfo("StreamingASRCoordinator.finalize: recognising the whole recording, " +
                    std::to_string(recording_.size()) + " samples");
            ASRResult whole = engine_.transcribe(recording_, language_, hotwords_, sceneContext_, maxTokens_).get();
            final = text::trimmed(whole.text);
        }
        // The user's words go to the log at debug level only.
        logInfo("StreamingASRCoordinator.finalize: final text length=" + std::to_string(final.size()));
        logDebug("StreamingASRCoordinator.finalize: final text='" + final + "'");
        return final;
    });
}

} // namespace talvora
