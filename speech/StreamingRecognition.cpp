#include "speech/StreamingRecognition.h"

#include "asr/Engine.h"
#include "base/Utf8Text.h"
#include "core/AppLogger.h"
#include "speech/LanguagePrompt.h"
#include "speech/TextSeam.h"

#include <algorithm>
#include <chrono>
#include <cstring>

namespace talvora {

namespace {

constexpr int32_t kStopImEnd = 151645;
constexpr int32_t kStopEndOfText = 151643;

using SteadyClock = std::chrono::steady_clock;

double secondsSince(SteadyClock::time_point t) {
    return std::chrono::duration<double>(SteadyClock::now() - t).count();
}

void appendFeatures(std::vector<float>& out, int& rows, const AudioFeatures& f) {
    out.insert(out.end(), f.data.begin(), f.data.end());
    rows += f.tokens;
}

bool sameOwner(const std::weak_ptr<RecognitionModel>& a, const std::shared_ptr<RecognitionModel>& b) {
    return !a.owner_before(b) && !b.owner_before(a);
}

} // namespace

StreamingRecognition::StreamingRecognition(std::string language, std::vector<std::string> hotwords,
                                           std::optional<std::string> sceneContext, int maxTokens,
                                           const std::atomic<bool>* stop)
    : language_(std::move(language)), hotwords_(std::move(hotwords)), sceneContext_(std::move(sceneContext)),
      maxTokens_(maxTokens), stop_(stop),
      // The prompt forces the language only for a language the model knows; otherwise the output
      // opens with a language header that the preview must never show.
      headerExpected_(!asr::canonicalLanguage(resolveLanguageText(language_)).has_value()) {}

StreamingRecognition::~StreamingRecognition() = default;

void StreamingRecognition::append(const std::vector<float>& chunk) {
    audioBuffer_.insert(audioBuffer_.end(), chunk.begin(), chunk.end());
    recording_.insert(recording_.end(), chunk.begin(), chunk.end());
}

int StreamingRecognition::cacheBase() const {
    int base = prefixTokenCount_;
    for (int i = 0; i < cachedWindows_; ++i) base += encodedWindows_[static_cast<size_t>(i)].features.tokens;
    return base;
}

void StreamingRecognition::dropWork() {
    encodedWindows_.clear();
    if (context_) context_->trim(context_->length());
    promptCached_ = false;
    suffixEmbeds_.clear();
    draft_.clear();
    prefixTokenCount_ = cachedWindows_ = 0;
}

void StreamingRecognition::endUse() {
    dropWork();
    context_.reset();
    contextOwner_.reset();
}

StreamingRecognition::CycleText StreamingRecognition::work(const std::shared_ptr<RecognitionModel>& lent,
                                                           StepwiseSpeechModel& model,
                                                           const std::vector<float>& audio, bool isLast,
                                                           StreamingCycleStats& stats, const Control& control) {
    const auto started = SteadyClock::now();
    auto stopIfAsked = [&](bool commit) {
        if (control.shouldStop && control.shouldStop(commit)) throw Stopped();
    };
    stopIfAsked(false);
    // What the uncommitted work holds was computed by the model it was made with.
    if (!context_ || !sameOwner(contextOwner_, lent)) {
        dropWork();
        context_ = model.makeContext(stop_);
        contextOwner_ = lent;
    }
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
           asr::sameMelFrames(mel, static_cast<int>(valid) * nWindowInfer, encodedWindows_[valid].mel))
        ++valid;
    if (valid < encodedWindows_.size()) {
        logDebug("StreamingASRCoordinator: frames of window " + std::to_string(valid) + " changed, encoding again");
        encodedWindows_.resize(valid);
    }
    cachedWindows_ = std::min(cachedWindows_, static_cast<int>(valid));
    for (int w = static_cast<int>(valid); w < complete; ++w) {
        stopIfAsked(false);
        EncodedWindow e;
        e.features = model.encodeWindow(*context_, mel, w * nWindowInfer, nWindowInfer);
        e.mel = asr::melFrames(mel, w * nWindowInfer, nWindowInfer);
        encodedWindows_.push_back(std::move(e));
        ++stats.windowsEncoded;
        logDebug("StreamingASRCoordinator: encoded window " + std::to_string(w) + ", " +
                 std::to_string(encodedWindows_.back().features.tokens) + " tokens");
    }
    // Two complete windows commit. A committing cycle recognises just those windows, so that its
    // text covers exactly the samples the commit drops; the tail is left to the next cycle. The
    // last cycle has no next one: it takes the tail as well.
    const bool commit = encodedWindows_.size() >= 2;
    if (commit && control.commits) control.commits();
    stopIfAsked(commit);
    std::optional<AudioFeatures> tail;
    if (frames - complete * nWindowInfer >= 1 && (!commit || isLast))
        tail = model.encodeWindow(*context_, mel, complete * nWindowInfer, frames - complete * nWindowInfer);
    stats.encodeSeconds = secondsSince(started);
    if (encodedWindows_.empty() && !tail) return {"", false};
    return {decode(model, tail, commit, stats, control), commit};
}

std::string StreamingRecognition::decode(StepwiseSpeechModel& model, const std::optional<AudioFeatures>& tail,
                                         bool commit, StreamingCycleStats& stats, const Control& control) {
    const int hidden = model.hiddenSize();
    std::vector<int32_t> draft = draft_;
    if (static_cast<int>(draft.size()) > maxTokens_) draft.resize(static_cast<size_t>(maxTokens_));
    const int D = static_cast<int>(draft.size());
    StepwiseContext& context = *context_;

    // What the cache lacks: everything when it holds no prompt (or lost what it should hold),
    // else the windows encoded since, the tail and the suffix.
    std::vector<float> input;
    int rows = 0;
    bool fresh = false;
    int freshPrefix = 0;
    std::vector<float> freshSuffix;
    const int base = promptCached_ ? cacheBase() : 0;
    if (!promptCached_ || context.length() < base) {
        promptCached_ = false;
        context.trim(context.length());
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
        freshSuffix.assign(input.begin() + static_cast<size_t>(e) * hidden, input.end());
        fresh = true;
    } else {
        context.trim(context.length() - base);
        for (size_t i = static_cast<size_t>(cachedWindows_); i < encodedWindows_.size(); ++i)
            appendFeatures(input, rows, encodedWindows_[i].features);
        if (tail) appendFeatures(input, rows, *tail);
        input.insert(input.end(), suffixEmbeds_.begin(), suffixEmbeds_.end());
        rows += static_cast<int>(suffixEmbeds_.size() / static_cast<size_t>(std::max(1, hidden)));
    }
    if (D > 0) {
        std::vector<float> drafted = model.embed(draft);
        input.insert(input.end(), drafted.begin(), drafted.end());
        rows += D;
    }

    auto t = SteadyClock::now();
    // The greedy choice after the prompt and after each draft token, in one pass.
    std::vector<int32_t> choice = model.forwardGreedy(context, input.data(), rows, D + 1);
    if (fresh) {
        promptCached_ = true;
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
    if (accepted < D) context.trim(D - accepted);
    stats.acceptedTokens = accepted;
    std::vector<int32_t> kept(draft.begin(), draft.begin() + accepted);
    int32_t next = static_cast<size_t>(accepted) < choice.size() ? choice[accepted] : kStopImEnd;
    t = SteadyClock::now();
    while (static_cast<int>(kept.size()) < maxTokens_ && next != kStopImEnd && next != kStopEndOfText) {
        kept.push_back(next);
        if (static_cast<int>(kept.size()) == maxTokens_) break;
        if (control.shouldStop && control.shouldStop(commit)) {
            // What was decoded so far is the better draft, unless it only repeats the start of the old one.
            if (!(kept.size() <= draft_.size() && std::equal(kept.begin(), kept.end(), draft_.begin())))
                draft_ = kept;
            throw Stopped();
        }
        next = model.nextToken(context, next);
        ++stats.steppedTokens;
    }
    stats.stepSeconds = secondsSince(t);
    draft_ = kept;
    return text::trimmed(asr::splitTranscriptHeader(model.decodeText(kept), headerExpected_).text);
}

StreamingRecognition::CycleEnd StreamingRecognition::finish(const CycleText& cycle) {
    CycleEnd end;
    std::string full = joinAtSeam(committedText_, cycle.text);
    if (!full.empty() && full != previousText_) {
        logDebug("StreamingASRCoordinator: '" + previousText_ + "' → '" + full + "'");
        previousText_ = full;
        end.preview = full;
    }
    if (!cycle.commit) return end;
    // The full text of this cycle, which covers exactly the windows dropped below (an earlier,
    // longer preview may also have covered the tail, which the next cycle recognises).
    committedText_ = full;
    previousText_.clear();
    const size_t m = encodedWindows_.size();
    const size_t drop = m * samplesPerWindow;
    end.committedSamples = droppedSamples_ + drop;
    if (m > 0 && audioBuffer_.size() >= drop) {
        audioBuffer_.erase(audioBuffer_.begin(), audioBuffer_.begin() + static_cast<std::ptrdiff_t>(drop));
        droppedSamples_ += drop;
        end.droppedSamples = drop;
    }
    dropWork();
    logInfo("StreamingASRCoordinator: committed text, dropped " + std::to_string(m) + " windows, trimmed " +
            std::to_string(drop) + " samples");
    return end;
}

} // namespace talvora
