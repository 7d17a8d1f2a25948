// Start-up monitors, the eligibility check, the engine loading with its retries, the reload after a
// model change, and shutdown.

#include "app/AppState.h"
#include "app/AppStateImpl.h"
#include "app/CaptureControl.h"

#include "base/Clock.h"
#include "base/FutureContinuation.h"
#include "base/SerialExecutor.h"
#include "core/AppLogger.h"
#include "core/HistoryManager.h"
#include "core/LocalHistoryStore.h"
#include "core/PermissionManager.h"
#include "core/ResourceMonitor.h"
#include "output/insert/TextInserter.h"
#include "output/rewrite/SmartEditEngine.h"
#include "speech/ASREngine.h"
#include "speech/AudioCaptureManager.h"
#include "speech/ModelManager.h"
#include "speech/StreamingASRCoordinator.h"
#include "speech/VoiceActivityDetector.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QNetworkInformation>

#include <chrono>
#include <cmath>
#include <thread>

namespace talvora {

std::optional<std::string> AppState::resolveRepoId(const std::string& key) const {
    for (const auto& o : modelOptions_) {
        if (o.key == key) return o.repoId;
    }
    return std::nullopt;
}

void AppState::startAppActivationTracking() {
    if (!frontApps_) return;
    frontApps_->onActivated = lifetime_.guard([this](const FrontApplication& app) {
        if (isOwnWindow(app)) return;
        lastExternalApp_ = app;
        lastExternalAppIdentity_ =
            app.pid != 0 && services_.processIdentity ? services_.processIdentity(app.pid) : std::nullopt;
    });
}

void AppState::startNetworkMonitoring() {
    if (!services_.monitorNetwork) return;
    if (!QNetworkInformation::instance() && !QNetworkInformation::loadDefaultBackend())
        return; // no backend: the network counts as reachable
    auto* info = QNetworkInformation::instance();
    auto apply = [this](QNetworkInformation::Reachability r) {
        publish(isNetworkAvailable_,
                r == QNetworkInformation::Reachability::Online || r == QNetworkInformation::Reachability::Unknown,
                &AppState::isNetworkAvailableChanged);
    };
    apply(info->reachability());
    impl_->connections.push_back(connect(info, &QNetworkInformation::reachabilityChanged, this, apply));
}

void AppState::initializeIfEligible() {
    if (shutDown_) return;
    logInfo("initializeIfEligible: mic=" + boolText(permissions_.microphoneStatus() == PermissionStatus::granted) +
            " enabled=" + boolText(enabled_) + " holdToTalk=" + boolText(holdToTalkEnabled_) +
            " engineState=" + rawValue(engineState_));
    if (!enabled_ && !holdToTalkEnabled_) {
        publish(engineState_, EngineState::idle, &AppState::engineStateChanged);
        publish(statusMessage_, std::string("Disabled"), &AppState::statusMessageChanged);
        return;
    }
    if (engineState_ == EngineState::idle || engineState_ == EngineState::error) {
        publish(engineState_, EngineState::loading, &AppState::engineStateChanged);
        publish(statusMessage_, std::string("Loading ASR model..."), &AppState::statusMessageChanged);
        lifetime_.postToMain([this] { initialize(); });
        return;
    }
    if (engineState_ == EngineState::ready) {
        if (enabled_) applyPowerPolicy();
        return;
    }
    logInfo("initializeIfEligible: skipped, already loading");
}

void AppState::initialize() {
    if (shutDown_) return;
    // The latest request wins: every continuation of an older one finds another generation.
    const unsigned long long generation = ++loadGeneration_;
    impl_->retryTimers.clear();
    const std::string key = asrModel_;
    auto repo = resolveRepoId(key);
    if (!repo) {
        logError("initialize: unknown asrModel=" + key);
        publish(engineState_, EngineState::error, &AppState::engineStateChanged);
        publish(connectionError_, OptionalText("Unknown model: " + key), &AppState::connectionErrorChanged);
        publish(statusMessage_, "Error: Unknown model " + key, &AppState::statusMessageChanged);
        if (reloadingEngine_) {
            reloadingEngine_ = false;
            updateCapture();
        }
        return;
    }
    logInfo("initialize: asrModel=" + key + " repoId=" + *repo);
    publish(engineState_, EngineState::loading, &AppState::engineStateChanged);
    publish(statusMessage_, std::string("Loading ASR model..."), &AppState::statusMessageChanged);
    publish(connectionError_, OptionalText(), &AppState::connectionErrorChanged);
    publish(downloadError_, OptionalText(), &AppState::downloadErrorChanged);
    runLoadAttempt(generation, *repo, 0);
}

void AppState::runLoadAttempt(unsigned long long generation, std::string repoId, int attempt) {
    continueOnMain(asrEngine_->loadModel(repoId), life(), [this, generation, repoId, attempt](std::future<void>& f) {
        if (generation != loadGeneration_ || shutDown_) return;
        try {
            f.get();
        } catch (const std::exception& e) {
            loadFailed(generation, repoId, attempt, e.what());
            return;
        } catch (...) {
            loadFailed(generation, repoId, attempt, "unknown error");
            return;
        }
        loadSucceeded(generation, repoId);
    });
}

void AppState::loadFailed(unsigned long long generation, const std::string& repoId, int attempt, const std::string& d) {
    logError("initialize: attempt " + std::to_string(attempt) + " failed: " + d);
    bool permanent = isPermanentError(d);
    if (permanent) logError("initialize: permanent error, skipping retries");
    if (!permanent && attempt < maxLoadRetries) {
        const int n = attempt + 1;
        const int delay = 1 << n;
        logInfo("initialize: retry " + std::to_string(n) + "/" + std::to_string(maxLoadRetries) + " after " +
                std::to_string(delay) + "s delay");
        publish(statusMessage_, "Retry " + std::to_string(n) + "/" + std::to_string(maxLoadRetries) + "...",
                &AppState::statusMessageChanged);
        impl_->retryTimers.clear();
        impl_->retryTimers.push_back(clock_.singleShot(delay, lifetime_.guard([this, generation, repoId, n] {
            if (generation != loadGeneration_ || shutDown_) return;
            runLoadAttempt(generation, repoId, n);
        })));
        return;
    }
    publish(engineState_, EngineState::error, &AppState::engineStateChanged);
    publish(connectionError_, OptionalText(d), &AppState::connectionErrorChanged);
    publish(downloadError_, OptionalText(d), &AppState::downloadErrorChanged);
    publish(statusMessage_, "Error: " + d, &AppState::statusMessageChanged);
    logError("initialize: failed after retries, error=" + d);
    if (reloadingEngine_) {
        reloadingEngine_ = false;
        updateCapture();
    }
}

void AppState::loadSucceeded(unsigned long long generation, const std::string& repoId) {
    if (!modelManager_->isCached(repoId)) modelManager_->markDownloadComplete(repoId);
    logInfo("initialize: ASR model loaded");
    continueOnMain(voiceActivityDetector_->setup(), life(), [this, generation](std::future<void>& f) {
        if (generation != loadGeneration_ || shutDown_) return;
        try {
            f.get();
            logInfo("initialize: VAD model loaded");
        } catch (const std::exception& e) {
            logWarn(std::string("initialize: VAD setup failed (non-fatal): ") + e.what());
        } catch (...) {
            logWarn("initialize: VAD setup failed (non-fatal): unknown error");
        }
        const bool reloaded = reloadingEngine_;
        reloadingEngine_ = false;
        if (reloaded) updateCapture();
        publish(engineState_, EngineState::ready, &AppState::engineStateChanged);
        publish(statusMessage_, std::string("Ready"), &AppState::statusMessageChanged);
        publish(downloadError_, OptionalText(), &AppState::downloadErrorChanged);
        logInfo("initialize: complete, state=ready");
        refreshModelCacheStatusLocal();
        if (enabled_) applyPowerPolicy();
        // What an earlier run kept when it quit gets its rows now.
        recognizeRecordingsOfEarlierRun();
    });
}

void AppState::reinitialize() {
    logInfo("reinitialize: unloading models and restarting");
    // Supersede a load in flight at once, so its late completion publishes nothing.
    ++loadGeneration_;
    lifetime_.postToMain([this] { reloadEngine(); });
}

void AppState::reloadEngine() {
    if (shutDown_) return;
    if (modelUses_ > 0) {
        // A hold records or is being recognised on the model the engine holds: unloading it, or
        // stopping the capture it records from, would lose what was said. The new model loads
        // once the hold's text is delivered; holds wait for it meanwhile.
        if (!reloadAfterHolds_) logInfo("reinitialize: waiting for the hold in progress to be delivered");
        reloadAfterHolds_ = true;
        publish(engineState_, EngineState::loading, &AppState::engineStateChanged);
        publish(statusMessage_, std::string("Loading ASR model..."), &AppState::statusMessageChanged);
        return;
    }
    asrEngine_->unloadModel(); // ordered before the load on the engine's executor
    // Capture waits for the new model; the power policy starts it again once it is in.
    reloadingEngine_ = true;
    updateCapture();
    initialize();
}

std::shared_ptr<void> AppState::beginModelUse() {
    ++modelUses_;
    auto keep = asrEngine_->keepModel();
    auto ended = lifetime_.guard([this] { modelUseEnded(); });
    // The last owner may let go on any thread; the count is kept on the main thread.
    return std::shared_ptr<void>(new int(0), [keep, ended](void* p) mutable {
        delete static_cast<int*>(p);
        keep.reset();
        postToMain(ended);
    });
}

void AppState::modelUseEnded() {
    if (--modelUses_ > 0 || !reloadAfterHolds_) return;
    reloadAfterHolds_ = false;
    reloadEngine();
}

void AppState::waitForHoldDeliveries(double seconds) {
    if (!QCoreApplication::instance()) return;
    // A background segment closed by quitting is handed over through the loop.
    QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
    if (!recordingsBeingRecognised()) return;
    logInfo("shutdown: waiting for the transcript of the hold in progress");
    // Their steps are main-thread continuations: the loop runs them, user input waits.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (recordingsBeingRecognised() && std::chrono::steady_clock::now() < deadline) {
        // Also after the event loop has been told to quit (a signal, the quit button).
        QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (recordingsBeingRecognised()) logWarn("shutdown: the hold's transcript was not ready within the bound");
}

void AppState::shutdown() {
    if (shutDown_) return;
    logInfo("shutdown: stopping capture, listening and timers");
    // A hold that still records ends now; its text is recognised and stored below.
    if (isHolding_) stopHold();
    shutDown_ = true;

    // Listening, timers, polling, capture.
    stopBackgroundListen();
    downloads().stopAllForShutdown();
    idleTimer_.reset();
    powerHeartbeat_.reset();
    impl_->retryTimers.clear();
    impl_->activationWait.reset();
    impl_->insertTimers.clear();
    historyManager_->stopPolling();
    resourceMonitor_->stopPolling();
    // A hold still being started ends here.
    if (hold_ && hold_->drop()) {
        audioCaptureManager_->setOnHoldAudioChunk(nullptr);
        audioCaptureManager_->endHold();
    }
    updateCapture(); // stops: nothing runs after shutdown

    // What the user dictated before quitting is stored as a history row, not pasted: the holds
    // still being finalised or recognised end their road, within the bound. What is still not
    // recognised then (waiting for a model, or recognising past the bound) keeps its samples on
    // disk, and the next start stores its row.
    waitForHoldDeliveries(services_.shutdownJoinSeconds);
    keepRecordingsForNextStart();

    // Nothing dictated is lost: the raw text of every rewrite job whose row is not stored yet.
    savePendingRewrites();
    // The rewrite engine aborts what is open, so no job stores a second row afterwards.
    rewriteQueue_.reset();
    smartEditEngine_.reset();

    // The user's clipboard comes back if a restore is still pending.
    restoreUserClipboardNow();

    // Unload the engine and join the workers, within a bound.
    const auto bound = std::chrono::duration<double>(services_.shutdownJoinSeconds);
    auto unloaded = asrEngine_->unloadModel();
    if (unloaded.wait_for(bound) != std::future_status::ready)
        logWarn("shutdown: engine unload still running after the bound");
    if (!captureControl_->waitIdle(services_.shutdownJoinSeconds))
        logWarn("shutdown: audio worker still busy after the bound");
    waitForPendingContinuations(services_.shutdownJoinSeconds);

    // The log reaches its file.
    logInfo("shutdown: done");
    AppLogger::shared().flush();
}

} // namespace talvora
