#include "app/EngineLoading.h"

#include "app/TranscriptFilters.h"
#include "base/FutureContinuation.h"
#include "core/AppLogger.h"
#include "speech/ASREngine.h"
#include "speech/ModelManager.h"
#include "speech/VoiceActivityDetector.h"

namespace talvora {

EngineLoading::EngineLoading(Host& host, ASREngine& engine, VoiceActivityDetector& vad, ModelManager& models,
                             Clock& clock)
    : host_(host), engine_(engine), vad_(vad), models_(models), clock_(clock) {}

EngineLoading::~EngineLoading() { lifetime_.end(); }

void EngineLoading::load() {
    if (stopped_) return;
    const unsigned long long generation = ++generation_;
    retryTimer_.reset();
    const Selection selected = host_.selectedModel();
    loadingKey_ = selected.key;
    if (!selected.repoId) {
        logError("initialize: unknown asrModel=" + selected.key);
        host_.publishEngineState(EngineState::error);
        host_.publishConnectionError("Unknown model: " + selected.key);
        host_.publishStatusMessage("Error: Unknown model " + selected.key);
        endReloading();
        return;
    }
    logInfo("initialize: asrModel=" + selected.key + " repoId=" + *selected.repoId);
    host_.publishEngineState(EngineState::loading);
    host_.publishStatusMessage("Loading ASR model...");
    host_.publishConnectionError(std::nullopt);
    host_.publishDownloadError(std::nullopt);
    runAttempt(generation, selected, 0);
}

void EngineLoading::supersede() {
    ++generation_;
    retryTimer_.reset();
}

void EngineLoading::stop() {
    stopped_ = true;
    supersede();
}

void EngineLoading::runAttempt(unsigned long long generation, Selection model, int attempt) {
    continueOnMain("a model load", engine_.loadModel(*model.repoId), lifetime_.watch(),
                   [this, generation, model, attempt](std::future<void>& f) {
                       if (generation != generation_ || stopped_) return;
                       try {
                           f.get();
                       } catch (const std::exception& e) {
                           failed(generation, model, attempt, e.what());
                           return;
                       } catch (...) {
                           failed(generation, model, attempt, "unknown error");
                           return;
                       }
                       succeeded(generation, model);
                   });
}

void EngineLoading::failed(unsigned long long generation, const Selection& model, int attempt, const std::string& d) {
    logError("initialize: attempt " + std::to_string(attempt) + " failed: " + d);
    const bool permanent = isPermanentErrorText(d);
    if (permanent) logError("initialize: permanent error, skipping retries");
    if (!permanent && attempt < maxRetries) {
        const int n = attempt + 1;
        const int delay = 1 << n;
        logInfo("initialize: retry " + std::to_string(n) + "/" + std::to_string(maxRetries) + " after " +
                std::to_string(delay) + "s delay");
        host_.publishStatusMessage("Retry " + std::to_string(n) + "/" + std::to_string(maxRetries) + "...");
        retryTimer_ = clock_.singleShot(delay, lifetime_.guard([this, generation, model, n] {
            if (generation != generation_ || stopped_) return;
            runAttempt(generation, model, n);
        }));
        return;
    }
    // Known first, so that whoever sees the error sees it as the model's.
    if (permanent) host_.modelFailedToLoad(loadingKey_, d);
    host_.publishEngineState(EngineState::error);
    host_.publishConnectionError(d);
    host_.publishDownloadError(d);
    host_.publishStatusMessage("Error: " + d);
    logError("initialize: failed after retries, error=" + d);
    endReloading();
}

void EngineLoading::succeeded(unsigned long long generation, const Selection& model) {
    // The engine has installed it: the holds from now on are recognised by it.
    servedModel_ = model.key;
    // A model the speech library fetched by itself counts as downloaded.
    if (!models_.isCached(*model.repoId)) models_.markDownloadComplete(*model.repoId);
    logInfo("initialize: ASR model loaded");
    continueOnMain("VAD setup", vad_.setup(), lifetime_.watch(), [this, generation](std::future<void>& f) {
        if (generation != generation_ || stopped_) return;
        try {
            f.get();
            logInfo("initialize: VAD model loaded");
        } catch (const std::exception& e) {
            logWarn(std::string("initialize: VAD setup failed (non-fatal): ") + e.what());
        } catch (...) {
            logWarn("initialize: VAD setup failed (non-fatal): unknown error");
        }
        endReloading();
        host_.publishEngineState(EngineState::ready);
        host_.publishStatusMessage("Ready");
        host_.publishDownloadError(std::nullopt);
        logInfo("initialize: complete, state=ready");
        host_.engineReady();
    });
}

void EngineLoading::adoptLoaded(const std::string& repoId) {
    if (stopped_) return;
    supersede();
    succeeded(generation_, {host_.selectedModel().key, repoId});
}

void EngineLoading::endReloading() {
    if (!reloading_) return;
    reloading_ = false;
    host_.reloadingChanged();
}

void EngineLoading::reload() {
    if (stopped_) return;
    if (leases_ > 0) {
        // A hold records or is being recognised on the model the engine holds: unloading it, or
        // stopping the capture it records from, would lose what was said. The new model loads
        // once the hold's text is delivered; holds wait for it meanwhile.
        if (!reloadAfterLeases_) logInfo("reinitialize: waiting for the hold in progress to be delivered");
        reloadAfterLeases_ = true;
        host_.publishEngineState(EngineState::loading);
        host_.publishStatusMessage("Loading ASR model...");
        return;
    }
    engine_.unloadModel(); // ordered before the load on the engine's executor
    servedModel_.reset();
    // Capture waits for the new model; the power policy starts it again once it is in.
    reloading_ = true;
    host_.reloadingChanged();
    load();
}

std::shared_ptr<void> EngineLoading::lease() {
    if (leases_++ == 0) engineKeep_ = engine_.keepModel();
    auto ended = lifetime_.guard([this] { leaseEnded(); });
    // The count is kept on the main thread, whichever thread lets go.
    return std::shared_ptr<void>(new int(0), [ended](void* p) {
        delete static_cast<int*>(p);
        postToMain(ended);
    });
}

void EngineLoading::leaseEnded() {
    if (--leases_ > 0) return;
    engineKeep_.reset(); // a load that finished meanwhile installs now
    if (!reloadAfterLeases_) return;
    reloadAfterLeases_ = false;
    reload();
}

} // namespace talvora
