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
#include <cmath>
#include <cstdio>

namespace talvora {

namespace {

constexpr int32_t kStopImEnd = 151645;
constexpr int32_t kStopEndOfText = 151643;

// Rows [first, first + count) of a row-major matrix.
void appendRows(std::vector<float>& out, const std::vector<float>& from, int dim, int first, int count) {
    out.insert(out.end(), from.begin() + static_cast<size_t>(first) * dim,
               from.begin() + static_cast<size_t>(first + count) * dim);
}

AudioFeatures concatenate(const std::vector<const AudioFeatures*>& parts) {
    AudioFeatures all;
    for (const AudioFeatures* p : parts) {
        if (all.dim == 0) all.dim = p->dim;
        all.tokens += p->tokens;
        all.data.insert(all.data.end(), p->data.begin(), p->data.end());
    }
    return all;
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
        frozenAudioTokenCount_ = prefixTokenCount_ = 0;
        currentPartialTokenCount_ = suffixTokenCount_ = generatedTokenCount_ = 0;
        samplesAtLastTranscription_ = 0;
        droppedSamples_ = 0;
        cache_.reset();
        suffixEmbeds_.reset();
        cyclePending_ = false;
        // The prompt forces the language only for a language the model knows; otherwise the output
        // opens with a language header that the preview must never show.
        headerExpected_ = !asr::canonicalLanguage(resolveLanguageText(language_)).has_value();
        onPreview_ = onPreview;
        isStreaming_ = true;
    });
}

void StreamingASRCoordinator::processAudioChunk(std::vector<float> chunk) {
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

void StreamingASRCoordinator::runCycle(bool isLast) {
    samplesAtLastTranscription_ = std::max(samplesAtLastTranscription_, audioBuffer_.size());
    std::shared_ptr<RecognitionModel> lent = engine_.borrowModel().get();
    StepwiseSpeechModel* model = lent ? lent->stepwise() : nullptr;
    if (!model) throw ASRError(ASRError::Kind::modelNotLoaded);
    const std::vector<float> audio = audioBuffer_;
    lastCycleSamples_.store(droppedSamples_ + audio.size());
    CycleResult result = MLXInferenceCoordinator::shared().withInferenceLock(
        [&] { return incrementalTranscribe(*model, audio, isLast); });
    cyclesRun_.fetch_add(1);

    std::string full = joinAtSeam(committedText_, result.text);
    if (!full.empty() && full != previousText_) {
        logDebug("StreamingASRCoordinator: '" + previousText_ + "' → '" + full + "'");
        previousText_ = full;
        cyclesPublished_.fetch_add(1);
        if (onPreview_) onPreview_(full);
    }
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
        frozenAudioTokenCount_ = currentPartialTokenCount_ = suffixTokenCount_ = generatedTokenCount_ = 0;
        logInfo("StreamingASRCoordinator: committed text, dropped " + std::to_string(m) + " windows, trimmed " +
                std::to_string(drop) + " samples");
    }
}

StreamingASRCoordinator::CycleResult StreamingASRCoordinator::incrementalTranscribe(StepwiseSpeechModel& model,
                                                                                    const std::vector<float>& audio,
                                                                                    bool isLast) {
    const size_t windowsBefore = encodedWindows_.size();
    const int frozenBefore = frozenAudioTokenCount_, partialBefore = currentPartialTokenCount_,
              suffixBefore = suffixTokenCount_, generatedBefore = generatedTokenCount_;
    cacheChanged_ = false;
    try {
        asr::LogMel mel = model.logMel(audio);
        const int frames = mel.frames;
        const int complete = frames / nWindowInfer;
        const int before = static_cast<int>(windowsBefore);
        int encodedNow = 0;
        for (int w = before; w < complete; ++w) {
            encodedWindows_.push_back(model.encodeWindow(mel, w * nWindowInfer, nWindowInfer));
            ++encodedNow;
            logDebug("StreamingASRCoordinator: encoded window " + std::to_string(w) + ", " +
                     std::to_string(encodedWindows_.back().tokens) + " tokens");
        }
        // Two complete windows commit. A committing cycle recognises just those windows, so that its
        // text covers exactly the samples the commit drops; the tail is left to the next cycle. The
        // last cycle has no next one: it takes the tail as well.
        const bool commit = encodedWindows_.size() >= 2;
        std::optional<AudioFeatures> tail;
        if (frames - complete * nWindowInfer >= 1 && (!commit || isLast))
            tail = model.encodeWindow(mel, complete * nWindowInfer, frames - complete * nWindowInfer);

        std::vector<const AudioFeatures*> parts;
        for (const auto& w : encodedWindows_) parts.push_back(&w);
        if (tail) parts.push_back(&*tail);
        if (parts.empty()) return {"", false};

        std::string text;
        if (cache_) {
            text = subsequentCycleUpdate(model, tail, encodedNow, before);
        } else {
            AudioFeatures all = concatenate(parts);
            text = firstCyclePrefill(model, all, tail ? tail->tokens : 0);
        }
        return {text, commit};
    } catch (...) {
        rollBackFailedCycle(windowsBefore, frozenBefore, partialBefore, suffixBefore, generatedBefore);
        throw;
    }
}

void StreamingASRCoordinator::rollBackFailedCycle(size_t windowsBefore, int frozenBefore, int partialBefore,
                                                  int suffixBefore, int generatedBefore) {
    // Windows encoded by the failed cycle are not in the cache: they are encoded again next time.
    encodedWindows_.resize(std::min(encodedWindows_.size(), windowsBefore));
    if (!cache_) return; // the next cycle prefills from scratch, whatever the counts say
    if (!cacheChanged_) {
        // The cache was not touched: everything stands as it was.
        frozenAudioTokenCount_ = frozenBefore;
        currentPartialTokenCount_ = partialBefore;
        suffixTokenCount_ = suffixBefore;
        generatedTokenCount_ = generatedBefore;
        return;
    }
    // The cache was trimmed or extended. Bring it back to the prefix and the windows it held before
    // the cycle; the next cycle then feeds the tail, the suffix and the rest afresh.
    const int base = prefixTokenCount_ + frozenBefore;
    const int length = cache_->length();
    if (length >= base) {
        cache_->trim(length - base);
        frozenAudioTokenCount_ = frozenBefore;
        currentPartialTokenCount_ = suffixTokenCount_ = generatedTokenCount_ = 0;
    } else {
        cache_.reset(); // cannot tell what it holds: prefill again from the kept windows
        frozenAudioTokenCount_ = currentPartialTokenCount_ = suffixTokenCount_ = generatedTokenCount_ = 0;
    }
}

std::string StreamingASRCoordinator::firstCyclePrefill(StepwiseSpeechModel& model, const AudioFeatures& features,
                                                       int tailTokens) {
    const std::string field = makeLanguagePrompt(resolveLanguageText(language_), hotwords_, sceneContext_, maxHotwords);
    asr::PromptLayout layout = model.buildPrompt(features.tokens, field);
    const int hidden = model.hiddenSize();
    const int length = static_cast<int>(layout.ids.size());
    std::vector<float> embeds = model.embed(layout.ids);
    // The audio features take the place of the placeholders.
    const int audioEnd = layout.audioStart + layout.audioTokens;
    if (layout.audioTokens == features.tokens && features.dim == hidden)
        std::copy(features.data.begin(), features.data.end(),
                  embeds.begin() + static_cast<size_t>(layout.audioStart) * hidden);
    auto cache = model.makeCache();
    std::vector<float> logits = model.forward(embeds.data(), length, *cache);

    prefixTokenCount_ = layout.audioTokens > 0 ? layout.audioStart : length;
    const int e = layout.audioTokens > 0 ? audioEnd : 0;
    suffixTokenCount_ = length - e;
    currentPartialTokenCount_ = tailTokens;
    frozenAudioTokenCount_ = features.tokens - tailTokens;
    suffixEmbeds_.reset();
    if (e < length) {
        std::vector<float> suffix;
        appendRows(suffix, embeds, hidden, e, length - e);
        suffixEmbeds_ = std::move(suffix);
    }
    std::string text = generateText(model, std::move(logits), *cache);
    cache_ = std::move(cache);
    return text;
}

std::string StreamingASRCoordinator::subsequentCycleUpdate(StepwiseSpeechModel& model,
                                                           const std::optional<AudioFeatures>& tail, int newWindows,
                                                           int windowsBefore) {
    if (!suffixEmbeds_) {
        logError("StreamingASRCoordinator: missing suffix embeddings");
        return previousText_;
    }
    const int trim = currentPartialTokenCount_ + suffixTokenCount_ + generatedTokenCount_;
    cacheChanged_ = true;
    if (trim >= 1) cache_->trim(trim);
    // Until the new features are in, the cache holds only the prefix and the older windows.
    currentPartialTokenCount_ = suffixTokenCount_ = generatedTokenCount_ = 0;
    std::vector<const AudioFeatures*> parts;
    for (int i = windowsBefore; i < windowsBefore + newWindows; ++i) {
        parts.push_back(&encodedWindows_[i]);
        frozenAudioTokenCount_ += encodedWindows_[i].tokens;
    }
    if (tail) parts.push_back(&*tail);
    currentPartialTokenCount_ = tail ? tail->tokens : 0;
    const int hidden = model.hiddenSize();
    AudioFeatures features = concatenate(parts);
    std::vector<float> input = features.data;
    input.insert(input.end(), suffixEmbeds_->begin(), suffixEmbeds_->end());
    const int suffixRows = static_cast<int>(suffixEmbeds_->size() / std::max(1, hidden));
    std::vector<float> logits = model.forward(input.data(), features.tokens + suffixRows, *cache_);
    suffixTokenCount_ = suffixRows;
    return generateText(model, std::move(logits), *cache_);
}

std::string StreamingASRCoordinator::generateText(StepwiseSpeechModel& model, std::vector<float> logits,
                                                  DecoderCache& cache) {
    std::vector<int32_t> kept;
    // Without logits there is nothing to generate.
    int32_t best = logits.empty()
                       ? kStopImEnd
                       : static_cast<int32_t>(std::max_element(logits.begin(), logits.end()) - logits.begin());
    for (int step = 0; step < maxTokens_; ++step) {
        if (best == kStopImEnd || best == kStopEndOfText) break;
        kept.push_back(best);
        // The last kept id is fed too: the cache then holds every generated token, as the next
        // cycle's trim expects.
        best = model.nextToken(best, cache);
    }
    generatedTokenCount_ = static_cast<int>(kept.size());
    return text::trimmed(asr::splitTranscriptHeader(model.decodeText(kept), headerExpected_).text);
}

std::future<std::string> StreamingASRCoordinator::finalize() {
    finalizing_.store(true); // a cycle still waiting gives way to the last one
    return executor_.submit([this] {
        logInfo("StreamingASRCoordinator.finalize: " + std::to_string(audioBuffer_.size()) + " samples");
        const bool wasStreaming = isStreaming_;
        isStreaming_ = false;
        // After a commit the buffer holds the tail that the committed text left out: it is
        // recognised however short it is, or its words would be lost.
        const size_t least = droppedSamples_ > 0 ? 1 : static_cast<size_t>(minRecognitionSamples);
        bool lastCycleFailed = false;
        if (wasStreaming && audioBuffer_.size() >= least) {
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
