#include "speech/ASREngine.h"

#include "base/Utf8Text.h"
#include "core/AppLogger.h"
#include "speech/MLXInferenceCoordinator.h"
#include "speech/LanguagePrompt.h"
#include "speech/ModelAudio.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

namespace talvora {

namespace {

const SystemLogger& asrLog() { return SystemLogger::forCategory("asr"); }

bool isNonFinite(float f) {
    uint32_t bits;
    std::memcpy(&bits, &f, 4);
    return (bits & 0x7f800000u) == 0x7f800000u;
}

bool isNaNBits(float f) {
    uint32_t bits;
    std::memcpy(&bits, &f, 4);
    return (bits & 0x7f800000u) == 0x7f800000u && (bits & 0x007fffffu) != 0;
}

std::string fmtFloat(double v, const char* f) {
    char buf[64];
    std::snprintf(buf, sizeof buf, f, v);
    return buf;
}

} // namespace

ASRError::ASRError(Kind kind)
    : std::runtime_error(kind == Kind::modelNotLoaded ? "ASR model not loaded" : "Audio buffer is empty"), kind_(kind) {}

ASREngine::ASREngine(RecognitionModelLoader loader) : loader_(loader ? std::move(loader) : defaultLoader()) {}

ASREngine::~ASREngine() {
    executor_.drain();
    std::lock_guard lock(loadersMutex_);
    for (auto& t : loaders_)
        if (t.joinable()) t.join();
}

ASREngine::State ASREngine::state() const {
    std::lock_guard lock(stateMutex_);
    return state_;
}

void ASREngine::setState(State s) {
    std::lock_guard lock(stateMutex_);
    state_ = std::move(s);
}

std::future<void> ASREngine::loadModel(const std::string& repoId) {
    auto promise = std::make_shared<std::promise<void>>();
    auto future = promise->get_future();
    executor_.post([this, repoId, promise] {
        setState({State::Kind::loading, {}});
        unsigned long long generation = ++loadGeneration_;
        AppLogger::log(AppLogLevel::info, "ASREngine.loadModel: loading " + repoId, &asrLog());
        // The load itself runs beside the executor, which stays free for other operations.
        std::lock_guard lock(loadersMutex_);
        loaders_.emplace_back([this, repoId, promise, generation] {
            std::shared_ptr<RecognitionModel> model;
            std::exception_ptr failure;
            try {
                model = loader_(repoId);
                if (!model)
                    throw std::runtime_error("Model not found: " + repoId);
            } catch (...) {
                failure = std::current_exception();
            }
            executor_.post([this, repoId, promise, generation, model, failure] {
                if (failure) {
                    std::string description = "unknown error";
                    try { std::rethrow_exception(failure); } catch (const std::exception& e) { description = e.what(); } catch (...) {}
                    if (generation == loadGeneration_)
                        setState({State::Kind::error, description});
                    AppLogger::log(AppLogLevel::error, "ASREngine.loadModel: failed " + repoId + ": " + description,
                                   &asrLog());
                    promise->set_exception(failure);
                    return;
                }
                if (generation == loadGeneration_) {
                    model_ = model;
                    setState({State::Kind::ready, {}});
                }
                AppLogger::log(AppLogLevel::info, "ASREngine.loadModel: loaded " + repoId, &asrLog());
                promise->set_value();
            });
        });
    });
    return future;
}

std::future<void> ASREngine::unloadModel() {
    return executor_.submit([this] {
        ++loadGeneration_; // a load still running no longer installs its model
        model_.reset();
        setState({State::Kind::unloaded, {}});
        AppLogger::log(AppLogLevel::info, "ASREngine.unloadModel: unloaded", &asrLog());
    });
}

std::future<std::shared_ptr<RecognitionModel>> ASREngine::borrowModel() {
    return executor_.submit([this] {
        if (state().kind != State::Kind::ready || !model_)
            throw ASRError(ASRError::Kind::modelNotLoaded);
        return model_;
    });
}

std::future<ASRResult> ASREngine::transcribe(std::vector<float> audio, std::string language,
                                             std::vector<std::string> hotwords,
                                             std::optional<std::string> sceneContext, int maxTokens) {
    return executor_.submit([this, audio = std::move(audio), language = std::move(language),
                             hotwords = std::move(hotwords), sceneContext = std::move(sceneContext), maxTokens] {
        return transcribeNow(audio, language, hotwords, sceneContext, maxTokens);
    });
}

ASRResult ASREngine::transcribeNow(const std::vector<float>& audio, const std::string& language,
                                   const std::vector<std::string>& hotwords,
                                   const std::optional<std::string>& sceneContext, int maxTokens) {
    if (state().kind != State::Kind::ready || !model_)
        throw ASRError(ASRError::Kind::modelNotLoaded);
    const size_t n = audio.size();
    if (n == 0)
        throw ASRError(ASRError::Kind::emptyAudio);
    bool hasInvalid = false;
    for (float f : audio)
        if (isNonFinite(f)) { hasInvalid = true; break; }
    logInfo("ASREngine.transcribe: audio.count=" + std::to_string(n) + " hasInvalid=" + (hasInvalid ? "true" : "false") +
            " language=" + language);
    if (n <= maxChunkSamples)
        return transcribeSingle(audio, language, hotwords, sceneContext, maxTokens);

    logWarn("ASREngine.transcribe: long audio " + std::to_string(n) + " samples, using chunked transcription");
    ASRResult combined;
    std::string joined;
    for (size_t start = 0;; start += chunkStrideSamples) {
        size_t end = std::min(n, start + maxChunkSamples);
        ASRResult part = transcribeSingle(std::vector<float>(audio.begin() + start, audio.begin() + end), language,
                                          hotwords, sceneContext, maxTokens);
        std::string t = text::trimmed(part.text);
        if (!t.empty())
            joined += (joined.empty() ? "" : " ") + t;
        if (part.language)
            combined.language = part.language;
        combined.promptTokens += part.promptTokens;
        combined.generationTokens += part.generationTokens;
        combined.totalTime += part.totalTime;
        combined.peakMemoryGB = std::max(combined.peakMemoryGB, part.peakMemoryGB);
        if (start + maxChunkSamples >= n)
            break;
    }
    combined.text = joined;
    return combined;
}

ASRResult ASREngine::transcribeSingle(std::vector<float> audio, const std::string& language,
                                      const std::vector<std::string>& hotwords,
                                      const std::optional<std::string>& sceneContext, int maxTokens) {
    const size_t n = audio.size();
    if (n == 0)
        return {};
    if (n < static_cast<size_t>(minRecognitionSamples)) {
        logWarn("ASREngine.transcribeSingle: audio too short (" + std::to_string(n) + " samples, min " +
                std::to_string(minRecognitionSamples) + "), skipping to prevent crash");
        return {};
    }
    size_t nanCount = 0, infCount = 0;
    for (float f : audio) {
        if (isNonFinite(f)) (isNaNBits(f) ? nanCount : infCount)++;
    }
    if (nanCount + infCount > 0) {
        logWarn("ASREngine.transcribeSingle: audio contains invalid values (NaN:" + std::to_string(nanCount) +
                ", Inf:" + std::to_string(infCount) + "), cleaning");
        for (float& f : audio)
            if (isNonFinite(f)) f = 0.0f;
    } else {
        float lo = audio[0], hi = audio[0];
        for (float f : audio) { lo = std::min(lo, f); hi = std::max(hi, f); }
        logDebug("ASREngine.transcribeSingle: audio range [" + fmtFloat(lo, "%g") + ", " + fmtFloat(hi, "%g") + "]");
    }
    std::string prompt = makeLanguagePrompt(resolveLanguageText(language), hotwords, sceneContext);
    std::shared_ptr<RecognitionModel> model = model_; // held for the whole use
    ASRResult r = MLXInferenceCoordinator::shared().withInferenceLock(
        [&] { return model->recognize(audio, maxTokens, prompt); });
    logInfo("ASREngine.transcribeSingle: samples=" + std::to_string(n) + " text='" + text::firstCharacters(r.text, 80) +
            "' genTokens=" + std::to_string(r.generationTokens) + " time=" + fmtFloat(r.totalTime, "%.2f") +
            "s lang=" + (r.language ? *r.language : "nil"));
    return r;
}

} // namespace talvora
