// Start-up monitors, the eligibility check, the controller's side of the engine loading (which lives
// in app/EngineLoading), and shutdown.

#include "app/AppState.h"
#include "app/AppStateImpl.h"
#include "app/CaptureControl.h"

#include "base/Clock.h"
#include "base/FutureContinuation.h"
#include "base/SerialExecutor.h"
#include "core/AppLogger.h"
#include "core/HistoryManager.h"
#include "core/KeychainHelper.h"
#include "core/LocalHistoryStore.h"
#include "core/PermissionManager.h"
#include "core/ResourceMonitor.h"
#include "output/insert/PasteRoad.h"
#include "output/rewrite/SmartEditEngine.h"
#include "speech/ASREngine.h"
#include "speech/AudioCaptureManager.h"
#include "speech/ModelManager.h"
#include "speech/StreamingASRCoordinator.h"
#include "speech/VoiceActivityDetector.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QNetworkInformation>

#include <algorithm>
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
        // A window the user brings up while a text is on its way to another one is where the
        // user went: it is given back after the paste.
        if (pasteRoad_) pasteRoad_->windowActivated(app);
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
    if (engineState_ == EngineState::error && modelLoadFailures_.count(asrModel_)) {
        // Its files failed to load for good: loading them again fails again. New files (a
        // download, a deletion) or another model take this away.
        logInfo("initializeIfEligible: skipped, " + asrModel_ + " could not be loaded");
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

// What the engine loading publishes, and what the controller does once the engine is ready.
class AppState::LoadingHost : public EngineLoading::Host {
public:
    explicit LoadingHost(AppState& s) : s_(s) {}

    EngineLoading::Selection selectedModel() const override { return {s_.asrModel_, s_.resolveRepoId(s_.asrModel_)}; }
    void publishEngineState(EngineState state) override {
        s_.publish(s_.engineState_, state, &AppState::engineStateChanged);
    }
    void publishStatusMessage(const std::string& text) override {
        s_.publish(s_.statusMessage_, text, &AppState::statusMessageChanged);
    }
    void publishConnectionError(const std::optional<std::string>& error) override {
        s_.publish(s_.connectionError_, error, &AppState::connectionErrorChanged);
    }
    void publishDownloadError(const std::optional<std::string>& error) override {
        s_.publish(s_.downloadError_, error, &AppState::downloadErrorChanged);
    }
    void reloadingChanged() override { s_.updateCapture(); }
    void engineReady() override {
        s_.forgetModelLoadFailure(s_.asrModel_);
        s_.refreshModelCacheStatusLocal();
        if (s_.enabled_) s_.applyPowerPolicy();
        // What an earlier run kept when it quit gets its rows now.
        s_.recognizeRecordingsOfEarlierRun();
    }
    void modelFailedToLoad(const std::string& key, const std::string& description) override {
        ModelLoadFailureMap failures = s_.modelLoadFailures_;
        failures[key] = description;
        s_.publish(s_.modelLoadFailures_, failures, &AppState::modelLoadFailuresChanged);
    }

private:
    AppState& s_;
};

void AppState::makeEngineLoading() {
    loadingHost_ = std::make_unique<LoadingHost>(*this);
    engineLoading_ =
        std::make_unique<EngineLoading>(*loadingHost_, *asrEngine_, *voiceActivityDetector_, *modelManager_, clock_);
}

void AppState::initialize() {
    if (shutDown_) return;
    engineLoading_->load();
}

void AppState::reinitialize() {
    logInfo("reinitialize: unloading models and restarting");
    // Supersede a load in flight at once, so its late completion publishes nothing.
    engineLoading_->supersede();
    lifetime_.postToMain([this] {
        if (!shutDown_) engineLoading_->reload();
    });
}

std::shared_ptr<void> AppState::beginModelUse() { return engineLoading_->lease(); }

std::string AppState::servedModelKey() const { return engineLoading_->servedModel().value_or(asrModel_); }

std::string AppState::recognisedModelKey(const ASRResult& result) const {
    for (const auto& o : modelOptions_)
        if (o.repoId == result.modelRepoId) return o.key;
    return asrModel_;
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
    // No chord from now on: a text not pasted yet, or chosen while the quit waits, is left on the
    // clipboard.
    if (pasteRoad_) pasteRoad_->beginQuit();
    // A hold that still records ends now; its text is recognised and stored below. One still being
    // started ends here.
    holdRoad_->quit();
    shutDown_ = true;

    // Listening, timers, polling, capture.
    stopBackgroundListen();
    downloads().stopAllForShutdown();
    idleTimer_.reset();
    powerHeartbeat_.reset();
    engineLoading_->stop();
    impl_->insertTimers.clear();
    historyManager_->stopPolling();
    resourceMonitor_->stopPolling();
    updateCapture(); // stops: nothing runs after shutdown

    // Every wait below shares one bound: quitting takes at most that long, whatever is running.
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::duration<double>(services_.shutdownJoinSeconds);
    auto secondsLeft = [deadline] {
        return std::max(0.0, std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count());
    };

    // What the user dictated before quitting is stored as a history row, not pasted: the holds
    // still being finalised or recognised end their road, within the bound. What is still not
    // recognised then (waiting for a model, or recognising past the bound) keeps its samples on
    // disk, and the next start stores its row.
    waitForHoldDeliveries(secondsLeft());
    keepRecordingsForNextStart();

    // Nothing dictated is lost: the raw text of every rewrite job whose row is not stored yet.
    savePendingRewrites();
    // The rewrite engine aborts what is open, so no job stores a second row afterwards.
    rewriteQueue_.reset();
    smartEditEngine_.reset();

    // No more pastes; what is on the clipboard is handed to a clipboard manager.
    endPastesForQuit(secondsLeft());

    // Unload the engine and let the workers come to rest, within what is left of the bound.
    auto unloaded = asrEngine_->unloadModel();
    bool rest = true;
    if (unloaded.wait_until(deadline) != std::future_status::ready) {
        logWarn("shutdown: engine unload still running after the bound");
        rest = false;
    }
    if (!captureControl_->waitIdle(secondsLeft())) {
        logWarn("shutdown: audio worker still busy after the bound");
        rest = false;
    }
    // The keychain's worker (the key's move, a read or write waiting on an unlock prompt).
    if (!KeychainHelper::waitForBackgroundCalls(secondsLeft())) {
        logWarn("shutdown: keychain call still running after the bound (an unlock prompt not answered)");
        rest = false;
    }
    if (!waitForPendingContinuations(secondsLeft())) {
        logWarn("shutdown: " + std::to_string(pendingContinuations()) +
                " results still on their way after the bound (" + pendingContinuationNames() + ")");
        rest = false;
    }
    shutdownLeftWorkRunning_ = !rest;
    // A load the quit superseded has been answered already and can change nothing that is kept;
    // its thread is not waited for, and the process ends without destroying the engine under it.
    shutdownSkipsDestruction_ = !rest || asrEngine_->loaderThreadCount() > 0;
    if (rest && shutdownSkipsDestruction_)
        logInfo("shutdown: a superseded model load is still reading its files; it is not waited for");

    // The log reaches its file.
    logInfo("shutdown: done");
    AppLogger::shared().flush();
}

} // namespace talvora
