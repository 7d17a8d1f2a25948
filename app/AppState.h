#pragma once
// The application's one controller: owns the services, carries every setting, publishes the state
// the windows show (each as a Qt property with a change signal; writing the same value signals
// nothing), and runs start-up, the engine loading, the hold-to-talk road, scenes and voice actions,
// the power policy, background listening and the model downloads. Main thread only: work from other
// threads hops here before it touches any field, and nothing here waits on the main thread for an
// engine, the sound server or the network.

#include "app/AppStateServices.h"
#include "app/EngineLoading.h"
#include "app/HoldRoadPorts.h"
#include "base/Lifetime.h"
#include "core/TranscriptItem.h"
#include "core/ValueTypes.h"
#include "output/hotkey/HoldKey.h"
#include "output/overlay/OverlayManager.h"
#include "output/rewrite/ASRScene.h"
#include "output/rewrite/ActionTarget.h"
#include "output/rewrite/RewriteQueue.h"
#include "output/rewrite/VoiceAction.h"
#include "platform/FrontApplication.h"
#include "platform/KeyEventSource.h"
#include "platform/PowerSourceReader.h"
#include "platform/SecretStore.h"
#include "speech/LanguagePrompt.h"

#include <QObject>

#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace talvora {

class ASREngine;
struct ASRResult;
class ActionExecutor;
class AudioCaptureManager;
class CaptureControl;
class HistoryManager;
class HotkeyManager;
class HoldRoad;
struct KeptRecognition;
class LocalHistoryStore;
class ModelDownloads;
class ModelManager;
class PermissionManager;
class PowerMonitor;
class PreferencesManager;
class ResourceMonitor;
class SerialExecutor;
class SmartEditEngine;
class StreamingASRCoordinator;
class PasteRoad;
class InsertionResult;
class Timer;
class VoiceActivityDetector;
class Clock;

using OptionalText = std::optional<std::string>;
using ModelOptionList = std::vector<ASRModelOption>;
using ModelCacheMap = std::map<std::string, bool>;
using ModelAvailabilityMap = std::map<std::string, ModelAvailability>;
// Model key to the engine's description of why its files could not be loaded (and will not load as
// they stand).
using ModelLoadFailureMap = std::map<std::string, std::string>;
using SceneList = std::vector<ASRScene>;
using VoiceActionList = std::vector<VoiceAction>;
using HoldKeySet = std::set<HoldKey>;
using AudioDeviceList = std::vector<AudioDevice>;
using DownloadTaskList = std::vector<DownloadTask>;

class AppState : public QObject, public ActionTarget, public RewriteQueueDelegate {
    Q_OBJECT
    Q_PROPERTY(talvora::EngineState engineState READ engineState NOTIFY engineStateChanged)
    Q_PROPERTY(talvora::OptionalText connectionError READ connectionError NOTIFY connectionErrorChanged)
    Q_PROPERTY(std::string statusMessage READ statusMessage NOTIFY statusMessageChanged)
    Q_PROPERTY(bool enabled READ enabled NOTIFY enabledChanged)
    Q_PROPERTY(bool holdToTalkEnabled READ holdToTalkEnabled NOTIFY holdToTalkEnabledChanged)
    Q_PROPERTY(bool isHolding READ isHolding NOTIFY isHoldingChanged)
    Q_PROPERTY(bool isKeyDown READ isKeyDown NOTIFY isKeyDownChanged)
    Q_PROPERTY(std::string holdPreview READ holdPreview NOTIFY holdPreviewChanged)
    Q_PROPERTY(std::string asrModel READ asrModel NOTIFY asrModelChanged)
    Q_PROPERTY(talvora::ModelOptionList modelOptions READ modelOptions NOTIFY modelOptionsChanged)
    Q_PROPERTY(talvora::ModelCacheMap modelLocalCache READ modelLocalCache NOTIFY modelLocalCacheChanged)
    Q_PROPERTY(talvora::ModelAvailabilityMap modelAvailability READ modelAvailability NOTIFY modelAvailabilityChanged)
    Q_PROPERTY(talvora::OptionalText pendingASRModel READ pendingASRModel NOTIFY pendingASRModelChanged)
    Q_PROPERTY(std::string modelCheckStatus READ modelCheckStatus NOTIFY modelCheckStatusChanged)
    Q_PROPERTY(talvora::ASRLanguage preferredLanguage READ preferredLanguage NOTIFY preferredLanguageChanged)
    Q_PROPERTY(std::string hotwordsText READ hotwordsText NOTIFY hotwordsTextChanged)
    Q_PROPERTY(bool smartEditEnabled READ smartEditEnabled NOTIFY smartEditEnabledChanged)
    Q_PROPERTY(double smartEditTimeoutSeconds READ smartEditTimeoutSeconds NOTIFY smartEditTimeoutSecondsChanged)
    Q_PROPERTY(std::string smartEditBackend READ smartEditBackend NOTIFY smartEditBackendChanged)
    Q_PROPERTY(std::string groqAPIKey READ groqAPIKey NOTIFY groqAPIKeyChanged)
    Q_PROPERTY(std::string groqModel READ groqModel NOTIFY groqModelChanged)
    Q_PROPERTY(std::string selectedSceneId READ selectedSceneId NOTIFY selectedSceneIdChanged)
    Q_PROPERTY(talvora::SceneList customScenes READ customScenes NOTIFY customScenesChanged)
    Q_PROPERTY(bool voiceActionsEnabled READ voiceActionsEnabled NOTIFY voiceActionsEnabledChanged)
    Q_PROPERTY(talvora::VoiceActionList customActions READ customActions NOTIFY customActionsChanged)
    Q_PROPERTY(double silenceThreshold READ silenceThreshold NOTIFY silenceThresholdChanged)
    Q_PROPERTY(double holdPrerollSeconds READ holdPrerollSeconds NOTIFY holdPrerollSecondsChanged)
    Q_PROPERTY(
        bool backgroundTranscribeEnabled READ backgroundTranscribeEnabled NOTIFY backgroundTranscribeEnabledChanged)
    Q_PROPERTY(bool backgroundVADFilterEnabled READ backgroundVADFilterEnabled NOTIFY backgroundVADFilterEnabledChanged)
    Q_PROPERTY(
        double backgroundMaxSegmentSeconds READ backgroundMaxSegmentSeconds NOTIFY backgroundMaxSegmentSecondsChanged)
    Q_PROPERTY(talvora::HoldKeySet holdKeys READ holdKeys NOTIFY holdKeysChanged)
    Q_PROPERTY(double acTimeoutMinutes READ acTimeoutMinutes NOTIFY acTimeoutMinutesChanged)
    Q_PROPERTY(double batteryTimeoutMinutes READ batteryTimeoutMinutes NOTIFY batteryTimeoutMinutesChanged)
    Q_PROPERTY(bool backgroundSuspended READ backgroundSuspended NOTIFY backgroundSuspendedChanged)
    Q_PROPERTY(
        talvora::AudioDeviceList availableAudioDevices READ availableAudioDevices NOTIFY availableAudioDevicesChanged)
    Q_PROPERTY(std::string currentAudioDevice READ currentAudioDevice NOTIFY currentAudioDeviceChanged)
    Q_PROPERTY(std::string selectedAudioDeviceUID READ selectedAudioDeviceUID NOTIFY selectedAudioDeviceUIDChanged)
    Q_PROPERTY(bool downloadActive READ downloadActive NOTIFY downloadActiveChanged)
    Q_PROPERTY(double downloadProgress READ downloadProgress NOTIFY downloadProgressChanged)
    Q_PROPERTY(std::string downloadModel READ downloadModel NOTIFY downloadModelChanged)
    Q_PROPERTY(std::string downloadDesc READ downloadDesc NOTIFY downloadDescChanged)
    Q_PROPERTY(double downloadDownloaded READ downloadDownloaded NOTIFY downloadDownloadedChanged)
    Q_PROPERTY(double downloadTotal READ downloadTotal NOTIFY downloadTotalChanged)
    Q_PROPERTY(talvora::OptionalText downloadError READ downloadError NOTIFY downloadErrorChanged)
    Q_PROPERTY(std::string downloadPhase READ downloadPhase NOTIFY downloadPhaseChanged)
    Q_PROPERTY(std::string downloadSource READ downloadSource NOTIFY downloadSourceChanged)
    Q_PROPERTY(double downloadUpdatedAt READ downloadUpdatedAt NOTIFY downloadUpdatedAtChanged)
    Q_PROPERTY(talvora::DownloadTaskList downloadTasks READ downloadTasks NOTIFY downloadTasksChanged)
    Q_PROPERTY(bool isNetworkAvailable READ isNetworkAvailable NOTIFY isNetworkAvailableChanged)
    // The last failed microphone start (none once capture runs): where capture problems show.
    Q_PROPERTY(talvora::OptionalText audioCaptureError READ audioCaptureError NOTIFY audioCaptureErrorChanged)

public:
    // The baseline model: the default selection and what a hold downloads when none is installed.
    static constexpr const char* baselineModelKey = "0.6B-8bit";
    // The keychain account of the rewrite service's API key.
    static constexpr const char* groqAPIKeyAccount = "groqAPIKey";
    static constexpr double activationWaitSeconds = 0.12;
    static constexpr double powerHeartbeatSeconds = 30.0;
    static constexpr int maxLoadRetries = EngineLoading::maxRetries;
    static constexpr int recognitionMaxTokens = 512;
    // A recording (a hold's, a background segment's) that found the engine without a model waits
    // this long for one, trying again at the given interval.
    static constexpr double recognitionWaitSeconds = 30.0;
    static constexpr double recognitionRetrySeconds = 0.5;
    static constexpr double streamingIntervalSeconds = 0.5;

    // The process's controller, made on first use over the default history database, with the
    // start-up work on. Main thread.
    static AppState& shared();
    // The collaborators the process's controller is built on; only before its first use (the
    // application entry's environment overrides). Returns false once it exists.
    static bool setSharedServices(AppStateServices services);

    // Builds the controller over the history store (shared with the rewrite queue and the history
    // list). With bootstrap, the start-up work runs (hotkey, activation tracking, cache state, the
    // eligibility check on a later turn of the event loop, polling, power and network monitoring).
    AppState(LocalHistoryStore& localHistoryStore, bool shouldBootstrap, AppStateServices services = {},
             QObject* parent = nullptr);
    ~AppState() override;

    AppState(const AppState&) = delete;
    AppState& operator=(const AppState&) = delete;

    // ---- Published state -------------------------------------------------------------------
    EngineState engineState() const { return engineState_; }
    OptionalText connectionError() const { return connectionError_; }
    std::string statusMessage() const { return statusMessage_; }
    bool enabled() const { return enabled_; }
    bool holdToTalkEnabled() const { return holdToTalkEnabled_; }
    bool isHolding() const { return isHolding_; }
    bool isKeyDown() const { return isKeyDown_; }
    std::string holdPreview() const { return holdPreview_; }
    std::string asrModel() const { return asrModel_; }
    ModelOptionList modelOptions() const { return modelOptions_; }
    ModelCacheMap modelLocalCache() const { return modelLocalCache_; }
    ModelAvailabilityMap modelAvailability() const { return modelAvailability_; }
    OptionalText pendingASRModel() const { return pendingASRModel_; }
    std::string modelCheckStatus() const { return modelCheckStatus_; }
    ASRLanguage preferredLanguage() const { return preferredLanguage_; }
    std::string hotwordsText() const override { return hotwordsText_; }
    bool smartEditEnabled() const { return smartEditEnabled_; }
    double smartEditTimeoutSeconds() const { return smartEditTimeoutSeconds_; }
    std::string smartEditBackend() const { return smartEditBackend_; }
    std::string groqAPIKey() const { return groqAPIKey_; }
    std::string groqModel() const { return groqModel_; }
    std::string selectedSceneId() const { return selectedSceneId_; }
    SceneList customScenes() const override { return customScenes_; }
    bool voiceActionsEnabled() const { return voiceActionsEnabled_; }
    VoiceActionList customActions() const { return customActions_; }
    double silenceThreshold() const { return silenceThreshold_; }
    double holdPrerollSeconds() const { return holdPrerollSeconds_; }
    bool backgroundTranscribeEnabled() const { return backgroundTranscribeEnabled_; }
    bool backgroundVADFilterEnabled() const { return backgroundVADFilterEnabled_; }
    double backgroundMaxSegmentSeconds() const { return backgroundMaxSegmentSeconds_; }
    HoldKeySet holdKeys() const { return holdKeys_; }
    double acTimeoutMinutes() const { return acTimeoutMinutes_; }
    double batteryTimeoutMinutes() const { return batteryTimeoutMinutes_; }
    bool backgroundSuspended() const { return backgroundSuspended_; }
    AudioDeviceList availableAudioDevices() const { return availableAudioDevices_; }
    std::string currentAudioDevice() const { return currentAudioDevice_; }
    std::string selectedAudioDeviceUID() const { return selectedAudioDeviceUID_; }
    bool downloadActive() const { return downloadActive_; }
    double downloadProgress() const { return downloadProgress_; }
    std::string downloadModel() const { return downloadModel_; }
    std::string downloadDesc() const { return downloadDesc_; }
    double downloadDownloaded() const { return downloadDownloaded_; }
    double downloadTotal() const { return downloadTotal_; }
    OptionalText downloadError() const { return downloadError_; }
    std::string downloadPhase() const { return downloadPhase_; }
    std::string downloadSource() const { return downloadSource_; }
    double downloadUpdatedAt() const { return downloadUpdatedAt_; }
    DownloadTaskList downloadTasks() const { return downloadTasks_; }
    bool isNetworkAvailable() const { return isNetworkAvailable_; }
    OptionalText audioCaptureError() const { return audioCaptureError_; }
    // The models whose load failed for good, until their files change or one of them loads.
    ModelLoadFailureMap modelLoadFailures() const { return modelLoadFailures_; }

    // ---- Collaborators the windows use directly ---------------------------------------------
    HistoryManager& historyManager() const { return *historyManager_; }
    HotkeyManager* hotkeyManager() const { return hotkeyManager_.get(); }
    PasteRoad* pasteRoad() const { return pasteRoad_.get(); }
    AudioCaptureManager& audioCaptureManager() const { return *audioCaptureManager_; }
    ResourceMonitor& resourceMonitor() const { return *resourceMonitor_; }
    PowerMonitor& powerMonitor() const { return *powerMonitor_; }
    PermissionManager& permissionManager() const { return permissions_; }
    PreferencesManager& prefs() const { return *prefs_; }
    ASREngine& asrEngine() const { return *asrEngine_; }
    RewriteQueue& rewriteQueue() const { return *rewriteQueue_; }
    LocalHistoryStore& localHistoryStore() const { return localHistoryStore_; }
    OverlayManager& overlay() const { return overlay_; }

    // ---- Settings ----------------------------------------------------------------------------
    void setHotwords(const std::string& text) override;
    void setHoldToTalkEnabled(bool on);
    void setSmartEditEnabled(bool on) override;
    // Background listening on or off (the power policy's master switch).
    void setEnabled(bool on) override;
    // An empty set is ignored.
    void setHoldKeys(const HoldKeySet& keys);
    void setLanguage(ASRLanguage language);
    void setHoldPrerollSeconds(double seconds);
    // The result says whether the Secret Service took the change. Waits for the store (a locked
    // keyring's prompt too): the windows use setGroqAPIKeyInBackground.
    SecretResult setGroqAPIKey(const std::string& key);
    // The same off the main thread; `done` gets the outcome on the main thread, after groqAPIKey
    // has changed when the store took it.
    void setGroqAPIKeyInBackground(const std::string& key, std::function<void(SecretResult)> done);
    // Why the start-up read found no key: notFound when none is stored (or it is still being read),
    // else what kept it from being read (a locked keyring, a dismissed prompt, no Secret Service).
    SecretStatus groqAPIKeyReadStatus() const { return groqAPIKeyReadStatus_; }
    // Minutes; positive infinity for no limit.
    void setACTimeoutMinutes(double minutes);
    void setBatteryTimeoutMinutes(double minutes);
    // The hold keys' glyphs sorted by raw name, joined by "+" (e.g. "Fn+R⌥"), for logs and the
    // diagnostics report. The overlay's hint names them as the settings menu does.
    std::string holdKeysHintText() const;
    // The same keys as the windows show them, in this desktop's names ("Right Alt+Left Super").
    std::string holdKeysDisplayText() const;
    // What ends a hold, for the bubble: "Release <key> to <action>", the key being the one the
    // desktop bound where it bound one (its own name for it; "the Key" where nothing says which),
    // else the hold keys; "Press <key> Again to <action>" where the hold ends at the next press.
    std::string holdEndHint(const std::string& action) const;
    // The key the desktop bound for the hold, where it, not our keymap, decides (none otherwise).
    std::optional<BoundHoldKey> boundHoldKey() const;
    // Where a hold key types characters on the keyboard's layout now (right Alt as AltGr), what the
    // windows tell the user about it; empty elsewhere.
    std::string holdKeyLayoutNote() const;
    // What a Wayland session's back ends say is missing for the hold (empty outside one).
    std::string sessionWhyNot(PushEnvironmentReadiness r) const;
    // The text the recents list shows for a row.
    std::string displayText(const TranscriptItem& item) const;
    // The notice line "Notification: <title> - <message>" (error level for errors).
    void showNotification(const std::string& title, const std::string& message, bool isError);

    // ---- Start-up, engine and shutdown -------------------------------------------------------
    // Loads the speech model when a mode is on and the engine is idle or failed; re-applies the
    // power policy when it is ready. Returns at once.
    void initializeIfEligible();
    // Loads the model of asrModel with retries (2, 4, 8 s) and sets up voice activity. Returns at
    // once; the outcome ends in engineState and statusMessage. A later request supersedes it.
    void initialize();
    // Unloads the engine and loads asrModel again (after a model change). Returns at once.
    void reinitialize();
    // Stops everything synchronously and idempotently: capture and listening, timers and polling;
    // saves the raw text of every rewrite job not yet stored; gives the user's clipboard back;
    // unloads the engine; flushes the log. Its waits (the hold's text, the unload, the audio
    // worker, the continuations) share one bound, shutdownJoinSeconds.
    void shutdown();
    bool isShutDown() const { return shutDown_; }
    // Shutdown ended with work still running on other threads (past its bound): the process must
    // end without destroying what that work may still touch.
    bool shutdownLeftWorkRunning() const { return shutdownLeftWorkRunning_; }
    // The process must end without destroying its objects: work past the bound, or a superseded
    // model load that nothing waits for, still runs on threads of its own.
    bool shutdownSkipsDestruction() const { return shutdownSkipsDestruction_; }
    // The repository id of a catalogue key; none for a key outside the catalogue.
    std::optional<std::string> resolveRepoId(const std::string& key) const;

    // ---- Audio devices and capture start -----------------------------------------------------
    // Rebuilds availableAudioDevices and currentAudioDevice off the main thread; publishes later.
    void refreshAudioDevices();
    // Chooses the input device (empty: the system default).
    void setAudioDevice(const std::string& uid);
    // The source index of a listed device UID; none for the default or an unlisted UID.
    std::optional<std::uint32_t> resolveDeviceID(const std::string& uid) const;
    // Starts or stops capture as background listening and the hold need it, on the chosen device,
    // off the main thread (nothing starts while the microphone is not granted).
    void startAudioCaptureIfReady();
    bool isStartingAudioCapture() const;

    // ---- Power policy and background listening -----------------------------------------------
    void applyPowerPolicy();
    void enforcePowerPolicy();
    void startBackgroundListen();
    void stopBackgroundListen();
    bool bgListeningActive() const { return bgListeningActive_; }
    std::optional<double> lastTranscriptionTime() const { return lastTranscriptionTime_; }

    // ---- Hold to talk (the road itself is HoldRoad's) -----------------------------------------
    PushEnvironmentReadiness pushEnvironmentReadiness() const;
    // The hold key's events, as the hotkey monitor hands them to the road.
    void holdKeyDown();
    void holdKeyUp();
    void escPressedDuringHold();
    void holdKeyChorded();
    // The window that receives a hold's text (HoldRoad::resolveTarget).
    std::optional<FrontApplication> resolveTarget() const;
    std::optional<pid_t> resolveTargetPID() const;
    // Pastes a text into the target window (activating it first); never into another window.
    void insertText(const std::string& text, const std::optional<FrontApplication>& target);

    // ---- Models ------------------------------------------------------------------------------
    void refreshModelCacheStatusLocal();
    std::optional<DownloadTask> downloadTask(const std::string& modelKey) const;
    // A stopped download whose partial files wait to be resumed (paused here, or left by an earlier
    // run): a listed record that is not active, with phase "paused".
    std::optional<DownloadTask> pausedDownload(const std::string& modelKey) const;
    void downloadModel(const std::string& modelKey, bool forceDownload);
    void setASRModel(const std::string& modelKey);
    // Removes the model's files that Talvora downloaded; copies that other tools keep are left and
    // named. `done`, when given, hears on the main thread what the user should read beside the model
    // (none when its files are gone).
    void deleteModelCache(const std::string& modelKey,
                          std::function<void(const std::optional<std::string>& note)> done = {});
    void finalizeOnboardingIfNeeded(const std::optional<std::string>& selectedModel = std::nullopt);
    // Resets the shown download state and stops the model's download, removing its partial files.
    void cancelModelDownload(const std::string& modelKey);
    // Resets the shown download state and stops the model's download, keeping its partial files so
    // that the next download of the model resumes them.
    void pauseModelDownload(const std::string& modelKey);
    // Diagnostics: one-line results in modelCheckStatus.
    void checkConfiguredModels(bool forceDownload = false);
    void checkCatalogAvailability(bool checkRemote = false);
    // All three permissions granted.
    bool allPermissionsGrantedForBackend() const;

    // ---- Scenes and voice actions ------------------------------------------------------------
    void setSelectedSceneId(const std::string& id) override;
    ASRScene activeScene() const override;
    // The scene editor replaces the list, then saves it.
    void setCustomScenes(const SceneList& scenes);
    // Tells whether the settings file took it (the settings window reports a failure and keeps
    // the change as unsaved).
    bool saveCustomScenes();
    void deleteScene(const std::string& id);
    void setActionEnabled(const std::string& id, bool enabled);
    void saveCustomActions();
    bool isActionEnabled(const std::string& id) const;
    VoiceActionList enabledActions() const override;
    std::vector<std::string> enabledActionTags() const;
    std::string buildEffectiveRewritePrompt() const;

    // ---- Filters -----------------------------------------------------------------------------
    static bool isFillerOnly(const std::string& text);
    static const std::set<std::string>& fillerWords();
    static const std::set<std::string>& bgHallucinations();
    static bool isPermanentError(const std::string& description);
    static bool isPermanentError(const std::exception& error);

    // ---- Rewrite queue delegate --------------------------------------------------------------
    void rewriteQueueShowOverlay(const std::string& text, OverlayKind kind, bool autoHide,
                                 const std::string& tipText) override;
    void rewriteQueueShowActionToast(const std::string& text) override;
    void rewriteQueueRefreshHistory(std::function<void()> done) override;
    void rewriteQueueInsertText(const std::string& text, const std::optional<FrontApplication>& target,
                                std::function<void(bool inserted)> done) override;
    std::string rewriteQueueExecuteActions(const std::vector<ParsedTag>& actions) override;
    void rewriteQueueKeepUnsavedText(const std::string& text) override;

signals:
    void engineStateChanged();
    void connectionErrorChanged();
    void statusMessageChanged();
    void enabledChanged();
    void holdToTalkEnabledChanged();
    void isHoldingChanged();
    void isKeyDownChanged();
    void holdPreviewChanged();
    void asrModelChanged();
    void modelOptionsChanged();
    void modelLocalCacheChanged();
    void modelAvailabilityChanged();
    void pendingASRModelChanged();
    void modelCheckStatusChanged();
    void preferredLanguageChanged();
    void hotwordsTextChanged();
    void smartEditEnabledChanged();
    void smartEditTimeoutSecondsChanged();
    void smartEditBackendChanged();
    void groqAPIKeyChanged();
    void groqModelChanged();
    void selectedSceneIdChanged();
    void customScenesChanged();
    void voiceActionsEnabledChanged();
    void customActionsChanged();
    void silenceThresholdChanged();
    void holdPrerollSecondsChanged();
    void backgroundTranscribeEnabledChanged();
    void backgroundVADFilterEnabledChanged();
    void backgroundMaxSegmentSecondsChanged();
    void holdKeysChanged();
    void acTimeoutMinutesChanged();
    void batteryTimeoutMinutesChanged();
    void backgroundSuspendedChanged();
    void availableAudioDevicesChanged();
    void currentAudioDeviceChanged();
    void selectedAudioDeviceUIDChanged();
    void downloadActiveChanged();
    void downloadProgressChanged();
    void downloadModelChanged();
    void downloadDescChanged();
    void downloadDownloadedChanged();
    void downloadTotalChanged();
    void downloadErrorChanged();
    void downloadPhaseChanged();
    void downloadSourceChanged();
    void downloadUpdatedAtChanged();
    void downloadTasksChanged();
    void isNetworkAvailableChanged();
    void audioCaptureErrorChanged();
    void modelLoadFailuresChanged();

    // The controller's change notice: any published field, the recents list or the resource figures.
    void stateChanged();
    // "talvoraOpenOnboarding": a hold could not start for want of a permission, the engine or the
    // model; the windows answer by opening the setup window.
    void talvoraOpenOnboarding();
    // A hold starts: hide our tray popup window (never the settings or setup windows).
    void hidePopupWindowRequested();

private:
    struct Impl;
    // The hold road's ports over the controller's collaborators (app/AppStateHoldPorts.cpp).
    class HoldPorts;

    // Writes a published field and emits its signal (and the change notice) only on a change.
    template <class T, class Signal>
    void publish(T& field, const T& value, Signal signal) {
        if (field == value) return;
        field = value;
        emit(this->*signal)();
        emit stateChanged();
    }

    // Construction and preferences.
    void loadPreferences();
    void migrateToGroqOnly();
    void saveHoldKeys();
    void updateOverlayHint();

    // Start-up.
    void makeHoldRoad();
    void setupHotkey();
    void startAppActivationTracking();
    void startNetworkMonitoring();
    void setupPowerMonitoring();
    // The engine loading over the controller's engine, detector and model cache; it publishes
    // through LoadingHost.
    class LoadingHost;
    void makeEngineLoading();
    // A hold keeps the engine's model from its start until its transcript is delivered: loads that
    // finish meanwhile wait in the engine, and a reload waits (a lease of the engine loading).
    std::shared_ptr<void> beginModelUse();
    // The key of the model a use begun now is recognised by (the one the engine serves, which a
    // model just selected replaces only once it is loaded).
    std::string servedModelKey() const;
    // The catalogue key of the model that gave a recognition's text (asrModel when none is named).
    std::string recognisedModelKey(const ASRResult& result) const;
    // Shutdown: lets the recordings being recognised deliver (a hold's text is stored, not pasted),
    // bounded.
    void waitForHoldDeliveries(double seconds);

    // Devices and capture.
    void publishDevices(AudioDeviceList devices);
    std::string currentDeviceNameFor(const AudioDeviceList& devices) const;
    // The capture control over the capture manager, and the manager's report that capture gave up.
    void setupCaptureControl();
    // What needs capture changed: capture starts, stops or moves device as the control works out.
    void updateCapture();
    // A start that failed or a capture that gave up: notice and published error.
    void publishCaptureFailure(const std::string& error);

    // Power.
    double idleTimeoutInForce() const;
    bool policyWantsRunning() const;
    void resumeBackground();
    void suspendBackground();
    void scheduleIdleTimer(double remainingSeconds);

    // Hold.
    // The selected model could not be loaded and will not load as its files stand: refuses the
    // hold saying so and returns true; false for any other model.
    bool refuseHoldForFailedModel();
    // The model's files changed or it loaded: its load failure no longer holds.
    void forgetModelLoadFailure(const std::string& key);
    // Recognises a whole recording (a hold's or a background segment's) and hands the job its result.
    void recognizeKept(std::shared_ptr<KeptRecognition> job);
    // The engine had no model for the recognition: tries again once it is ready, for a while.
    void waitForEngineThenRecognize(std::shared_ptr<KeptRecognition> job, const std::string& reason);
    std::vector<std::string> recognitionHotwords() const;
    std::optional<std::string> recognitionContext() const;
    // The language, hotwords and scene context in force now: a recording takes them once.
    RecognitionPrompt recognitionPrompt() const;
    void activateTarget(const FrontApplication& target);
    // A one-shot timer kept until it fires or the controller goes.
    void scheduleOnce(double seconds, std::function<void()> fn);
    // insertText, then `then` once the paste's outcome is known (the target read the text, or it
    // was not pasted): whether it was pasted; a text that was not is on the clipboard, and the
    // overlay says so. The paste road (AppStatePastes.cpp) takes it, in `place` when one was taken
    // for it, no sooner than `delaySeconds` from now.
    void insertTextThen(const std::string& text, const std::optional<FrontApplication>& target,
                        std::function<void(bool inserted)> then, unsigned long long place = 0, double delaySeconds = 0);
    // A place in the order of the pastes for a text still to come (0 without a paste road), and
    // its giving way when none comes.
    unsigned long long reservePastePlace();
    void vacatePastePlace(unsigned long long place);
    // What the user had or dictated and could not be kept (AppStateUnsaved.cpp): a history row that
    // could not be stored, a text neither pasted nor stored, a clipboard not given back whole.
    void historyInsertEnded(const std::optional<std::string>& failure);
    void settingsSaveEnded(const std::optional<std::string>& failure);
    void keepUnsavedText(const std::string& text);
    void clipboardNotKeptWhole(bool nothingBack);
    bool rememberedWindowStillOpen() const;
    // The paste road, built with the hotkey: its outcomes reach the user from here.
    void setupPasteRoad();
    // fn once no paste is queued or under way (now when none is).
    void afterPastes(std::function<void()> fn);
    // A hold's window comes up once the pastes are done (now when none runs), unless stillWanted
    // then says no (its key is up).
    void raiseAfterPastes(const FrontApplication& target, std::function<bool()> stillWanted);
    // The window in front as the user put it: a window raised for a paste under way is not the
    // user's choice (none: the user is on an empty desktop).
    std::optional<FrontApplication> usersFront(const std::optional<FrontApplication>& front) const;
    void showDeliveryBubble(const std::string& text, OverlayKind kind, bool autoHide,
                            const std::optional<std::string>& tip);
    // One of this process's windows: as the window says, the pid only as extra evidence.
    bool isOwnWindow(const FrontApplication& app) const;

    // The notice of a text the user dictated: its length at info level, the text at debug level.
    void showDictationNotification(const std::string& title, const std::string& text);

    // Recordings between the end of their capture and their row (or their end without one). What
    // quitting finds still unrecognised is kept on disk, and the next start recognises it.
    std::shared_ptr<KeptRecognition> trackRecording(std::vector<float> samples, std::string source,
                                                    RecognitionPrompt prompt, std::string asrModel);
    void untrackRecording(const std::shared_ptr<KeptRecognition>& recording);
    bool recordingsBeingRecognised() const;
    void keepRecordingsForNextStart();
    void recognizeRecordingsOfEarlierRun();
    void storeRecordingOfEarlierRun(const KeptRecognition& recording, const ASRResult& r);

    // Shutdown's parts.
    void savePendingRewrites();
    // No more pastes: the newest text not pasted stays on the clipboard, which a clipboard manager
    // is handed (within `seconds`).
    void endPastesForQuit(double seconds);

    // Background listening.
    void handleBackgroundAudio(const std::vector<float>& samples, double rms, float speechProbability);
    void flushBackgroundAudio(std::vector<float> samples);
    // A recognised segment's text, unless filtered: a history row with the source "background".
    void storeBackgroundTranscript(const ASRResult& r);

    // Models.
    void applyModelSelection(const std::string& key);
    void applyPendingModelSelectionsIfReady();
    void selectModel(const std::string& key);
    // A hold found the selected model missing: notice, and a download of the selected model (the
    // baseline for a key outside the catalogue) unless one runs.
    void refuseHoldForMissingModel();
    // The downloads (speech/ModelDownloads), made once the model cache is there; what they ask of
    // the controller goes through DownloadsHost.
    class DownloadsHost;
    void makeModelDownloads();
    ModelDownloads& downloads() const;
    void stopModelDownload(const std::string& key, bool removePartialFiles);
    void restoreSelectedModelAfterProving(const std::string& provedKey, bool engineHoldsIt);

    // A weak handle on this controller for continuations on the main thread.
    std::weak_ptr<void> life() const { return lifetime_.watch(); }

    // ---- Services ----------------------------------------------------------------------------
    AppStateServices services_;
    Clock& clock_;
    LocalHistoryStore& localHistoryStore_;
    OverlayManager& overlay_;
    PermissionManager& permissions_;
    std::shared_ptr<FrontApplicationTracker> frontApps_;
    std::unique_ptr<PreferencesManager> prefs_;
    std::unique_ptr<ActionExecutor> actionExecutor_;
    std::unique_ptr<PowerMonitor> powerMonitor_;
    std::unique_ptr<ResourceMonitor> resourceMonitor_;
    std::unique_ptr<ASREngine> asrEngine_;
    std::unique_ptr<SmartEditEngine> smartEditEngine_;
    std::unique_ptr<AudioCaptureManager> audioCaptureManager_;
    std::unique_ptr<ModelManager> modelManager_;
    std::unique_ptr<VoiceActivityDetector> voiceActivityDetector_;
    std::unique_ptr<RewriteQueue> rewriteQueue_;
    std::unique_ptr<HistoryManager> historyManager_;
    std::unique_ptr<HotkeyManager> hotkeyManager_;
    std::unique_ptr<PasteRoad> pasteRoad_; // every paste, the clipboard meanwhile, the user's window
    std::unique_ptr<CaptureControl> captureControl_; // capture starts and stops, device lists
    std::unique_ptr<EngineLoading::Host> loadingHost_; // a LoadingHost
    std::unique_ptr<EngineLoading> engineLoading_;      // loads, reloads, the model's leases
    std::unique_ptr<Impl> impl_;
    std::unique_ptr<HoldPorts> holdPorts_;
    std::unique_ptr<HoldRoad> holdRoad_; // the hold of the latest key-down and its road

    // ---- Published fields (initial values) ----------------------------------------------------
    EngineState engineState_ = EngineState::idle;
    OptionalText connectionError_;
    std::string statusMessage_ = "Not started";
    bool enabled_ = true;
    bool holdToTalkEnabled_ = true;
    bool isHolding_ = false;
    bool isKeyDown_ = false;
    std::string holdPreview_;
    std::string asrModel_ = baselineModelKey;
    ModelOptionList modelOptions_;
    ModelCacheMap modelLocalCache_;
    ModelAvailabilityMap modelAvailability_;
    OptionalText pendingASRModel_;
    std::string modelCheckStatus_;
    ASRLanguage preferredLanguage_ = ASRLanguage::auto_;
    std::string hotwordsText_;
    bool smartEditEnabled_ = false;
    double smartEditTimeoutSeconds_ = 8.0;
    std::string smartEditBackend_ = "local";
    std::string groqAPIKey_;
    bool groqAPIKeyLoading_ = false; // the start-up read of the key is still out
    SecretStatus groqAPIKeyReadStatus_ = SecretStatus::notFound;
    std::string groqModel_ = "qwen/qwen3-32b";
    std::string selectedSceneId_ = "clean";
    SceneList customScenes_;
    bool voiceActionsEnabled_ = true;
    VoiceActionList customActions_;
    double silenceThreshold_ = 0.015;
    double holdPrerollSeconds_ = 1.0;
    bool backgroundTranscribeEnabled_ = false;
    bool backgroundVADFilterEnabled_ = true;
    double backgroundMaxSegmentSeconds_ = 15.0;
    HoldKeySet holdKeys_{HoldKey::rightOption};
    double acTimeoutMinutes_ = std::numeric_limits<double>::infinity();
    double batteryTimeoutMinutes_ = 0.0;
    bool backgroundSuspended_ = true;
    AudioDeviceList availableAudioDevices_;
    std::string currentAudioDevice_ = "System Default";
    std::string selectedAudioDeviceUID_;
    bool downloadActive_ = false;
    double downloadProgress_ = 0;
    std::string downloadModel_;
    std::string downloadDesc_;
    double downloadDownloaded_ = 0;
    double downloadTotal_ = 0;
    OptionalText downloadError_;
    std::string downloadPhase_ = "idle";
    std::string downloadSource_;
    double downloadUpdatedAt_ = 0;
    DownloadTaskList downloadTasks_;
    bool isNetworkAvailable_ = true;
    OptionalText audioCaptureError_;
    ModelLoadFailureMap modelLoadFailures_;

    // ---- Private state -----------------------------------------------------------------------
    std::unique_ptr<Timer> idleTimer_;
    std::unique_ptr<Timer> powerHeartbeat_;
    bool awaitingPowerSource_ = false; // monitoring set up, its first read not in yet
    std::optional<double> lastTranscriptionTime_; // wall seconds
    std::optional<FrontApplication> lastExternalApp_;
    std::optional<std::string> lastExternalAppIdentity_;
    bool bgListeningActive_ = false;
    bool shutDown_ = false;
    bool shutdownLeftWorkRunning_ = false;
    bool shutdownSkipsDestruction_ = false;
    // Rewrite jobs handed to the queue whose row the queue has not confirmed yet (oldest first).
    struct QueuedRewrite {
        RewriteQueueItem item;
        double queuedAt = 0; // wall seconds
    };
    std::deque<QueuedRewrite> unsavedRewrites_;
    Lifetime lifetime_;
};

const char* rawValue(PushEnvironmentReadiness readiness);

} // namespace talvora
