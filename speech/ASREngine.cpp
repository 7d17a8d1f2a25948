/*
 * Holds one speech-recognition model and orders its loading, unloading and lending through a
 * serial executor, whose tasks are what read and change model_, modelRepo_, loadGeneration_,
 * unanswered_ and waitingLoad_. Each load runs on a thread of its own and posts its result back to
 * the executor. A generation counter lets a newer load or an unload void older ones, whose
 * promises fail with loadCancelled. While a recognition holds a keep on the installed model, a
 * newly loaded model waits and is installed when the last keep goes. Recognition runs on the
 * caller's copy of the model pointer and cuts long audio into windows.
 */
#include "speech/ASREngine.h"

#include "base/Utf8Text.h"
#include "core/AppLogger.h"
#include "speech/CpuRecognitionModel.h"
#include "speech/LanguagePrompt.h"
#include "speech/ModelAudio.h"
#include "speech/TextSeam.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

namespace talvora {

namespace {

const SystemLogger& asrLog() { return SystemLogger::forCategory("asr"); }

// Reads the float's bits. All eight exponent bits set (0x7f800000) marks both infinities and every
// NaN; a NaN also has a mantissa bit set, while an infinity has none.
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

const char* describe(ASRError::Kind kind) {
    switch (kind) {
    case ASRError::Kind::modelNotLoaded: return "ASR model not loaded";
    case ASRError::Kind::emptyAudio: return "Audio buffer is empty";
    case ASRError::Kind::loadCancelled: return "Model load cancelled";
    }
    return "";
}

} // namespace

ASRError::ASRError(Kind kind) : std::runtime_error(describe(kind)), kind_(kind) {}

// Empty loaders are replaced by defaultLoader() and by a CPU folder loader. keeps_ is shared with
// every keep handle and carries a pointer back to the engine.
ASREngine::ASREngine(RecognitionModelLoader loader, RecognitionFolderLoader folderLoader)
    : loader_(loader ? std::move(loader) : defaultLoader()),
      folderLoader_(folderLoader ? std::move(folderLoader)
                                 : [](const std::filesystem::path& folder) -> std::shared_ptr<RecognitionModel> {
          return CpuRecognitionModel::loadFolder(folder.string());
      }) {
    keeps_->engine = this;
}

// The back pointer is cleared first, so any keep released from now on posts nothing to this
// engine.
ASREngine::~ASREngine() {
    {
        std::lock_guard lock(keeps_->mutex);
        keeps_->engine = nullptr;
    }
    // Loads still running finish first and their results are handled (and dropped); a load that a
    // queued operation starts meanwhile is waited for in the next round.
    while (true) {
        // Draining runs every queued task, including result tasks that join their own threads and
        // remove them from loaders_. The threads left over are joined here.
        executor_.drain();
        std::map<unsigned long long, std::thread> running;
        {
            std::lock_guard lock(loadersMutex_);
            running.swap(loaders_);
        }
        if (running.empty()) break;
        for (auto& [generation, thread] : running)
            if (thread.joinable()) thread.join();
    }
    cancelWaitingLoad(); // the executor is idle now
}

ASREngine::State ASREngine::state() const {
    std::lock_guard lock(stateMutex_);
    return state_;
}

size_t ASREngine::loaderThreadCount() const {
    std::lock_guard lock(loadersMutex_);
    return loaders_.size();
}

void ASREngine::setState(State s) {
    std::lock_guard lock(stateMutex_);
    state_ = std::move(s);
}

Future<void> ASREngine::loadModel(const std::string& repoId) {
    return startLoad(repoId, [this, repoId] { return loader_(repoId); });
}

Future<void> ASREngine::loadModel(const std::string& repoId, const std::filesystem::path& folder) {
    return startLoad(repoId, [this, folder] { return folderLoader_(folder); });
}

// The returned future answers once. It succeeds when this load installs its model, fails with
// loadCancelled when a later load or an unload supersedes it, and otherwise carries the load's own
// failure. Everything except the load itself runs on the executor, in posting order.
Future<void> ASREngine::startLoad(const std::string& repoId, std::function<std::shared_ptr<RecognitionModel>()> load) {
    auto promise = std::make_shared<Promise<void>>();
    auto future = promise->get_future();
    executor_.post([this, repoId, promise, load = std::move(load)] {
        // An installed model serves on until the new one replaces it.
        if (!model_) setState({State::Kind::loading, {}});
        // Taking the next generation first makes every earlier load superseded. cancelWaitingLoad
        // drops a finished model still waiting for a keep, and cancelSupersededLoads fails every
        // other unanswered promise before this one is entered.
        unsigned long long generation = ++loadGeneration_;
        cancelWaitingLoad();
        cancelSupersededLoads();
        unanswered_.emplace(generation, promise);
        AppLogger::log(AppLogLevel::info, "ASREngine.loadModel: loading " + repoId, &asrLog());
        // The load itself runs beside the executor, which stays free for other operations. Its
        // result comes back to the executor, which joins the finished thread.
        std::lock_guard lock(loadersMutex_);
        // The thread is entered into loaders_ under the lock. Its result task is an executor task
        // and cannot run before this task returns, so finishLoad finds the entry and joins the
        // thread. A null model is turned into a failure.
        loaders_.emplace(generation, std::thread([this, repoId, promise, generation, load] {
                             std::shared_ptr<RecognitionModel> model;
                             std::exception_ptr failure;
                             try {
                                 model = load();
                                 if (!model) throw std::runtime_error("Model not found: " + repoId);
                             } catch (...) {
                                 failure = std::current_exception();
                             }
                             executor_.post(
                                 [this, repoId, promise, generation, model = std::move(model), failure]() mutable {
                                     finishLoad(repoId, generation, std::move(model), failure, promise);
                                 });
                         }));
    });
    return future;
}

// Decides in order what a finished load becomes. If it is absent from unanswered_, it was already
// answered, so it is dropped without a second answer. If its generation is not the newest, it
// fails with loadCancelled. A failure goes to the promise. A success waits while a keep is held on
// an installed model, and otherwise installs. For example, if load 2 is followed by load 3, load
// 2's promise fails at once, and its model is dropped here when it finishes.
void ASREngine::finishLoad(const std::string& repoId, unsigned long long generation,
                           std::shared_ptr<RecognitionModel> model, std::exception_ptr failure,
                           const std::shared_ptr<Promise<void>>& promise) {
    std::thread finished;
    {
        std::lock_guard lock(loadersMutex_);
        auto it = loaders_.find(generation);
        if (it != loaders_.end()) {
            finished = std::move(it->second);
            loaders_.erase(it);
        }
    }
    if (finished.joinable()) finished.join(); // it has posted this task and is returning
    if (!unanswered_.erase(generation)) {
        // Superseded while it ran: its caller heard so then; what it loaded is not used.
        model.reset();
        return;
    }
    if (generation != loadGeneration_) {
        // An unload or a newer load came after this one: its result, good or bad, is not used.
        model.reset();
        AppLogger::log(AppLogLevel::info, "ASREngine.loadModel: superseded " + repoId, &asrLog());
        promise->set_exception(std::make_exception_ptr(ASRError(ASRError::Kind::loadCancelled)));
        return;
    }
    if (failure) {
        std::string description = "unknown error";
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception& e) {
            description = e.what();
        } catch (...) {}
        // A model installed before this load still serves.
        if (!model_) setState({State::Kind::error, description});
        AppLogger::log(AppLogLevel::error, "ASREngine.loadModel: failed " + repoId + ": " + description, &asrLog());
        promise->set_exception(failure);
        return;
    }
    bool kept = false;
    {
        std::lock_guard lock(keeps_->mutex);
        kept = keeps_->count > 0;
    }
    // With no model installed there is nothing to replace, so the new model goes in even while a
    // keep is held.
    if (kept && model_) {
        AppLogger::log(AppLogLevel::info, "ASREngine.loadModel: loaded " + repoId + ", waiting for the model in use",
                       &asrLog());
        waitingLoad_ = WaitingLoad{generation, repoId, std::move(model), promise};
        return;
    }
    install(repoId, std::move(model), promise);
}

// The state becomes ready before the promise answers, so a caller woken by the promise already
// sees ready.
void ASREngine::install(const std::string& repoId, std::shared_ptr<RecognitionModel> model,
                        const std::shared_ptr<Promise<void>>& promise) {
    model_ = std::move(model);
    modelRepo_ = repoId;
    setState({State::Kind::ready, {}});
    AppLogger::log(AppLogLevel::info, "ASREngine.loadModel: loaded " + repoId, &asrLog());
    promise->set_value();
}

void ASREngine::cancelWaitingLoad() {
    if (!waitingLoad_) return;
    WaitingLoad w = std::move(*waitingLoad_);
    waitingLoad_.reset();
    AppLogger::log(AppLogLevel::info, "ASREngine.loadModel: superseded " + w.repoId, &asrLog());
    w.promise->set_exception(std::make_exception_ptr(ASRError(ASRError::Kind::loadCancelled)));
}

// Fails and removes every unanswered promise except the newest generation's, so each promise is
// answered once; finishLoad later finds these entries gone.
void ASREngine::cancelSupersededLoads() {
    for (auto it = unanswered_.begin(); it != unanswered_.end();) {
        if (it->first == loadGeneration_) {
            ++it;
            continue;
        }
        AppLogger::log(AppLogLevel::info, "ASREngine.loadModel: superseded while loading", &asrLog());
        it->second->set_exception(std::make_exception_ptr(ASRError(ASRError::Kind::loadCancelled)));
        it = unanswered_.erase(it);
    }
}

// Runs on the executor after the last keep is released. A keep taken in between wins, and the
// model waits for the next release. If the generation changed meanwhile, the promise fails instead
// of the model being installed.
void ASREngine::installWaitingLoad() {
    if (!waitingLoad_) return;
    {
        std::lock_guard lock(keeps_->mutex);
        if (keeps_->count > 0) return; // kept again meanwhile
    }
    WaitingLoad w = std::move(*waitingLoad_);
    waitingLoad_.reset();
    if (w.generation != loadGeneration_) {
        w.promise->set_exception(std::make_exception_ptr(ASRError(ASRError::Kind::loadCancelled)));
        return;
    }
    install(w.repoId, std::move(w.model), w.promise);
}

// Counts one use of the model. The returned handle owns a dummy int whose deleter drops the count.
// The deleter may run on any thread, so it only posts installWaitingLoad to the executor, and only
// while keeps->engine is set. The destructor clears keeps->engine under the same mutex. Capturing
// keeps by value keeps the counter alive after the engine is gone.
std::shared_ptr<void> ASREngine::keepModel() {
    std::shared_ptr<Keeps> keeps = keeps_;
    {
        std::lock_guard lock(keeps->mutex);
        ++keeps->count;
    }
    return std::shared_ptr<void>(new int(0), [keeps](void* p) {
        delete static_cast<int*>(p);
        std::lock_guard lock(keeps->mutex);
        if (--keeps->count == 0 && keeps->engine) {
            ASREngine* engine = keeps->engine;
            engine->executor_.post([engine] { engine->installWaitingLoad(); });
        }
    });
}

// Bumping the generation voids every load still running; cancelSupersededLoads fails their
// promises here instead of when they finish.
std::future<void> ASREngine::unloadModel() {
    return executor_.submit([this] {
        ++loadGeneration_; // a load still running no longer installs its model
        cancelWaitingLoad();
        cancelSupersededLoads();
        model_.reset();
        modelRepo_.clear();
        setState({State::Kind::unloaded, {}});
        AppLogger::log(AppLogLevel::info, "ASREngine.unloadModel: unloaded", &asrLog());
    });
}

// Hands out a copy of the pointer, which stays usable after an unload or a replacement resets
// model_.
std::future<std::shared_ptr<RecognitionModel>> ASREngine::borrowModel() {
    return executor_.submit([this] {
        if (state().kind != State::Kind::ready || !model_) throw ASRError(ASRError::Kind::modelNotLoaded);
        return model_;
    });
}

Future<ASRResult> ASREngine::transcribe(std::vector<float> audio, std::string language,
                                        std::vector<std::string> hotwords, std::optional<std::string> sceneContext,
                                        int maxTokens, RecognitionPriority priority) {
    // With hold priority, the whole recognition is one executor task, so loads, unloads and
    // borrows queued after it wait until it returns.
    if (priority == RecognitionPriority::hold)
        return executor_.submit([this, audio = std::move(audio), language = std::move(language),
                                 hotwords = std::move(hotwords), sceneContext = std::move(sceneContext), maxTokens,
                                 priority] {
            if (state().kind != State::Kind::ready || !model_) throw ASRError(ASRError::Kind::modelNotLoaded);
            ASRResult r = transcribeNow(model_, audio, language, hotwords, sceneContext, maxTokens, priority);
            r.modelRepoId = modelRepo_; // the model it ran on: nothing installs while it runs
            return r;
        });
    // The model is taken in turn with the loads and unloads asked for before and after, and kept
    // for the run; the run itself waits for no hold's recognition, nor one for it.
    struct InUse {
        std::shared_ptr<RecognitionModel> model;
        std::string repoId;
        std::shared_ptr<void> keep;
    };
    // This executor task copies the model and its repo and takes a keep. The background task
    // blocks on the future, so a missing model's ASRError is thrown from get(). The keep is
    // released when u goes out of scope after the run, which lets a model that finished loading
    // meanwhile install.
    auto use = std::make_shared<Future<InUse>>(executor_.submit([this] {
        if (state().kind != State::Kind::ready || !model_) throw ASRError(ASRError::Kind::modelNotLoaded);
        return InUse{model_, modelRepo_, keepModel()};
    }));
    return backgroundRuns_.submit([this, use, audio = std::move(audio), language = std::move(language),
                                   hotwords = std::move(hotwords), sceneContext = std::move(sceneContext), maxTokens,
                                   priority] {
        InUse u = use->get();
        ASRResult r = transcribeNow(u.model, audio, language, hotwords, sceneContext, maxTokens, priority);
        r.modelRepoId = u.repoId;
        return r;
    });
}

// Empty audio throws emptyAudio. Audio of up to maxChunkSamples goes to the model in one piece.
// Longer audio is cut into windows that start chunkStrideSamples apart, each at most
// maxChunkSamples long, until one reaches the end. For example, with a maximum of 10 and a stride
// of 8, 25 samples give windows 0-10, 8-18 and 16-25. The combined result sums token counts and
// times, keeps the peak memory, and takes the language of the last window that reports one.
ASRResult ASREngine::transcribeNow(const std::shared_ptr<RecognitionModel>& model, const std::vector<float>& audio,
                                   const std::string& language, const std::vector<std::string>& hotwords,
                                   const std::optional<std::string>& sceneContext, int maxTokens,
                                   RecognitionPriority priority) {
    const size_t n = audio.size();
    if (n == 0) throw ASRError(ASRError::Kind::emptyAudio);
    bool hasInvalid = false;
    for (float f : audio)
        if (isNonFinite(f)) {
            hasInvalid = true;
            break;
        }
    logInfo("ASREngine.transcribe: audio.count=" + std::to_string(n) +
            " hasInvalid=" + (hasInvalid ? "true" : "false") + " language=" + language);
    if (n <= maxChunkSamples)
        return transcribeSingle(model, audio, language, hotwords, sceneContext, maxTokens, priority);

    logWarn("ASREngine.transcribe: long audio " + std::to_string(n) + " samples, using chunked transcription");
    ASRResult combined;
    std::string joined;
    for (size_t start = 0;; start += chunkStrideSamples) {
        size_t end = std::min(n, start + maxChunkSamples);
        ASRResult part = transcribeSingle(model, std::vector<float>(audio.begin() + start, audio.begin() + end),
                                          language, hotwords, sceneContext, maxTokens, priority);
        // Joined as the preview joins its committed text: no blank where the seam is CJK.
        joined = joinAtSeam(joined, text::trimmed(part.text));
        if (part.language) combined.language = part.language;
        combined.promptTokens += part.promptTokens;
        combined.generationTokens += part.generationTokens;
        combined.totalTime += part.totalTime;
        combined.peakMemoryGB = std::max(combined.peakMemoryGB, part.peakMemoryGB);
        if (start + maxChunkSamples >= n) break;
    }
    combined.text = joined;
    return combined;
}

// Audio shorter than minRecognitionSamples gives an empty result instead of reaching the model.
// NaN and infinite samples are set to zero in this function's own by-value vector, and the range
// is logged only when every sample is finite.
ASRResult ASREngine::transcribeSingle(const std::shared_ptr<RecognitionModel>& model, std::vector<float> audio,
                                      const std::string& language,
                                      const std::vector<std::string>& hotwords,
                                      const std::optional<std::string>& sceneContext, int maxTokens,
                                      RecognitionPriority priority) {
    const size_t n = audio.size();
    if (n == 0) return {};
    if (n < static_cast<size_t>(minRecognitionSamples)) {
        // Too short to hold a word. The model would take it: "to prevent crash" is the warning's fixed wording.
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
        for (float f : audio) {
            lo = std::min(lo, f);
            hi = std::max(hi, f);
        }
        logDebug("ASREngine.transcribeSingle: audio range [" + fmtFloat(lo, "%g") + ", " + fmtFloat(hi, "%g") + "]");
    }
    // The prompt is rebuilt for each window from the resolved language, the hotwords and the scene
    // context.
    std::string prompt = makeLanguagePrompt(resolveLanguageText(language), hotwords, sceneContext);
    // Each use recognises in a context of its own, with its own threads: none waits for another.
    ASRResult r = priority == RecognitionPriority::background ? model->recognizeInBackground(audio, maxTokens, prompt)
                                                              : model->recognize(audio, maxTokens, prompt);
    // The user's words go to the log at debug level only; info gets their length.
    logInfo("ASREngine.transcribeSingle: samples=" + std::to_string(n) +
            " textLength=" + std::to_string(r.text.size()) + " genTokens=" + std::to_string(r.generationTokens) +
            " time=" + fmtFloat(r.totalTime, "%.2f") + "s lang=" + (r.language ? *r.language : "nil"));
    logDebug("ASREngine.transcribeSingle: text='" + text::firstCharacters(r.text, 80) + "'");
    return r;
}

} // namespace talvora
