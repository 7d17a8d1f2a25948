/*
 * One object implements all five port interfaces that HoldRoad asks for, and makeHoldRoad hands
 * this same instance in for every port. Each method forwards to the AppState members that
 * HoldPorts, as a nested class, can reach. Capture goes through the capture control and the audio
 * capture manager, recognition through trackRecording and recognizeKept, and pastes through the
 * controller's paste queue. The outlet publishes the hold's state and sends each transcript either
 * to the rewrite queue or straight into the local history.
 */
#pragma once
// The hold road's ports over the controller's collaborators: what the road asks of capture, the
// model, the windows, the pastes and the history, answered by the controller's own parts.

#include "app/AppState.h"
#include "app/AppStateImpl.h"
#include "app/CaptureControl.h"
#include "app/EngineLoading.h"
#include "app/KeptRecognition.h"

#include "base/Clock.h"
#include "core/HistoryManager.h"
#include "core/LocalHistoryStore.h"
#include "output/hotkey/HotkeyManager.h"
#include "speech/ASREngine.h"
#include "speech/AudioCaptureManager.h"
#include "speech/StreamingASRCoordinator.h"

namespace talvora {

class AppState::HoldPorts : public HoldCapture,
                            public HoldRecognition,
                            public HoldWindows,
                            public HoldPastes,
                            public HoldOutlet {
public:
    explicit HoldPorts(AppState& app) : app_(app) {}

    // ---- HoldCapture
    bool runsSettled() const override { return app_.captureControl_->runsSettled(); }
    void update() override { app_.updateCapture(); }
    void whenSettled(std::function<void(const std::string&)> done) override {
        app_.captureControl_->whenSettled(std::move(done));
    }
    bool isCapturing() const override { return app_.audioCaptureManager_->isCapturing(); }
    std::vector<float> beginHold(std::function<void(const std::vector<float>&)> chunks) override {
        // The sink is in place before the hold begins, so that no chunk falls between the pre-roll
        // and the first chunk it is given.
        app_.audioCaptureManager_->setOnHoldAudioChunk(std::move(chunks));
        return app_.audioCaptureManager_->beginHold();
    }
    // The chunk sink is detached only after endHold has returned the hold's samples, so it stays
    // attached for the whole hold.
    std::vector<float> endHold() override {
        std::vector<float> samples = app_.audioCaptureManager_->endHold();
        app_.audioCaptureManager_->setOnHoldAudioChunk(nullptr);
        return samples;
    }
    bool holdKeyTypesCharacters() const override {
        return app_.hotkeyManager_ && app_.hotkeyManager_->holdKeyTypesCharacters();
    }

    // ---- HoldRecognition
    PushEnvironmentReadiness readiness() const override { return app_.pushEnvironmentReadiness(); }
    std::string sessionWhyNot(PushEnvironmentReadiness r) const override { return app_.sessionWhyNot(r); }
    std::string servedModel() const override { return app_.servedModelKey(); }
    std::shared_ptr<void> beginModelUse() override { return app_.beginModelUse(); }
    RecognitionPrompt prompt() const override { return app_.recognitionPrompt(); }
    // A fresh streaming coordinator for each call, sharing the one engine, built from the prompt's
    // language, hotwords and scene context with fixed token and interval limits.
    std::shared_ptr<StreamingASRCoordinator> makePreview(const RecognitionPrompt& prompt) override {
        return std::make_shared<StreamingASRCoordinator>(*app_.asrEngine_, prompt.language, prompt.hotwords,
                                                         prompt.sceneContext, recognitionMaxTokens,
                                                         streamingIntervalSeconds);
    }
    std::shared_ptr<KeptRecognition> track(std::vector<float> samples, RecognitionPrompt prompt,
                                           std::string asrModel) override {
        // Recorded with the source "push"; the background path tracks its segments with
        // "background".
        return app_.trackRecording(std::move(samples), "push", std::move(prompt), std::move(asrModel));
    }
    void untrack(const std::shared_ptr<KeptRecognition>& recording) override { app_.untrackRecording(recording); }
    void recognize(std::shared_ptr<KeptRecognition> recording) override { app_.recognizeKept(std::move(recording)); }
    std::string modelOf(const ASRResult& result) const override { return app_.recognisedModelKey(result); }
    bool refuseForFailedModel() override { return app_.refuseHoldForFailedModel(); }
    void refuseForMissingModel() override { app_.refuseHoldForMissingModel(); }
    void loadIfEligible() override { app_.initializeIfEligible(); }

    // ---- HoldWindows
    std::optional<FrontApplication> frontmost() const override {
        return app_.frontApps_ ? app_.frontApps_->frontmost() : std::nullopt;
    }
    bool isOwn(const FrontApplication& window) const override { return app_.isOwnWindow(window); }
    std::optional<FrontApplication> lastOtherWindow() const override {
        // The remembered window counts only while rememberedWindowStillOpen confirms it: the same
        // window class, and the same process and process identity when those are known.
        if (app_.rememberedWindowStillOpen()) return app_.lastExternalApp_;
        return std::nullopt;
    }
    void raise(const FrontApplication& target) override { app_.activateTarget(target); }
    void hidePopup() override { emit app_.hidePopupWindowRequested(); }
    void openSetup() override { emit app_.talvoraOpenOnboarding(); }

    // ---- HoldPastes
    std::optional<FrontApplication> usersWindowWhilePasting(const FrontApplication& front) const override {
        // The paste road knows the window the user put in front while pastes run.
        auto users = app_.usersFront(front);
        // When the user's window is the very one in front there is nothing to give back, so
        // nothing is returned.
        if (users && users->window != front.window) return users;
        return std::nullopt;
    }
    PastePlace reservePlace() override { return app_.reservePastePlace(); }
    void vacate(PastePlace place) override { app_.vacatePastePlace(place); }
    void paste(const std::string& text, const std::optional<FrontApplication>& target,
               std::function<void(bool inserted)> then, PastePlace place, double delaySeconds) override {
        app_.insertTextThen(text, target, std::move(then), place, delaySeconds);
    }
    void raiseAfterPastes(const FrontApplication& target, std::function<bool()> stillWanted) override {
        // A paste still under way finishes into its own window first; a hold whose key is up by
        // then has no window to bring back.
        app_.raiseAfterPastes(target, std::move(stillWanted));
    }

    // ---- HoldOutlet
    bool holdToTalkEnabled() const override { return app_.holdToTalkEnabled_; }
    bool quitting() const override { return app_.shutDown_; }
    std::string holdKeysHint() const override { return app_.holdKeysHintText(); }
    std::string holdEndHint(const std::string& action) const override { return app_.holdEndHint(action); }
    void notify(const std::string& title, const std::string& message, bool isError) override {
        app_.showNotification(title, message, isError);
    }
    void notifyDictation(const std::string& title, const std::string& text) override {
        app_.showDictationNotification(title, text);
    }
    void rewriteHoldBegins() override {
        if (app_.rewriteQueue_) app_.rewriteQueue_->holdBegins();
    }
    void rewriteHoldSettled(bool dictates) override {
        if (!app_.rewriteQueue_) return;
        // A hold that dictates makes the rewrite queue yield to it; any other settled hold tells
        // the queue the hold was abandoned.
        if (dictates)
            app_.rewriteQueue_->yieldForNewHold();
        else
            app_.rewriteQueue_->holdAbandoned();
    }
    bool rewrite(const std::string& transcript, const std::optional<FrontApplication>& target,
                 const std::string& asrModel, bool insert) override {
        // Returns false with nothing queued when smart edit is off or there is no queue.
        if (!app_.smartEditEnabled_ || !app_.rewriteQueue_) return false;
        // Counts as a transcription at once, updating the last transcription time before the
        // rewrite runs.
        transcribed();
        RewriteQueueItem item;
        item.rawText = transcript;
        item.backend = app_.smartEditBackend_;
        item.groqAPIKey = app_.groqAPIKey_;
        item.groqModel = app_.groqModel_;
        // Every setting is copied into the item here, so settings changed after this hold do not
        // affect its job.
        item.effectiveSystemPrompt = app_.buildEffectiveRewritePrompt();
        item.timeout = app_.smartEditTimeoutSeconds_;
        item.target = target;
        item.asrModel = asrModel;
        item.shouldInsert = insert;
        item.voiceActionsEnabled = app_.voiceActionsEnabled_;
        item.actionTags = app_.enabledActionTags();
        // The wall time is what savePendingRewrites later uses to look for an already stored row:
        // queued at 1000.0, it fetches rows from 999.0 on. The entry is pushed before enqueue, so
        // a row stored and confirmed during enqueue pops this entry through
        // rewriteQueueRefreshHistory.
        app_.unsavedRewrites_.push_back({item, app_.clock_.wallTime()});
        app_.rewriteQueue_->enqueue(std::move(item));
        return true;
    }
    bool store(const std::string& transcript, const std::string& asrModel) override {
        // Stored with no timing, the source "push", and the transcript again as the raw text; the
        // insert's own result is returned.
        return app_.localHistoryStore_.insert(transcript, std::nullopt, asrModel, "push", transcript);
    }
    void transcribed() override {
        app_.lastTranscriptionTime_ = app_.clock_.wallTime();
        // The power policy is reapplied only while listening is enabled.
        if (app_.enabled_) app_.applyPowerPolicy();
    }
    void refreshHistory() override { app_.historyManager_->refresh(true, false); }
    void keepUnsaved(const std::string& text) override { app_.keepUnsavedText(text); }
    void holdStateChanged(bool keyDown, bool holding) override {
        // isHolding_ is also what handleBackgroundAudio reads to drop background chunks for as
        // long as a hold lasts.
        app_.publish(app_.isKeyDown_, keyDown, &AppState::isKeyDownChanged);
        app_.publish(app_.isHolding_, holding, &AppState::isHoldingChanged);
    }
    void previewChanged(const std::string& text) override {
        app_.publish(app_.holdPreview_, text, &AppState::holdPreviewChanged);
    }

private:
    // Held by reference, so this object must not outlive the AppState it forwards to.
    AppState& app_;
};

} // namespace talvora
