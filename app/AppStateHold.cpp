// The hold-to-talk road: the hotkey wiring, the readiness checks and refusals, the target, the
// capture start, the recording with its live preview, the end of the hold, the choice of the
// transcript and its delivery (history row and insertion, or the rewrite queue).

#include "app/AppState.h"
#include "app/AppStateImpl.h"
#include "app/CaptureControl.h"
#include "app/Hold.h"

#include "base/Clock.h"
#include "base/FutureContinuation.h"
#include "base/SerialExecutor.h"
#include "base/Utf8Text.h"
#include "core/AppLogger.h"
#include "core/HistoryManager.h"
#include "core/LocalHistoryStore.h"
#include "core/PermissionManager.h"
#include "core/PreferencesManager.h"
#include "output/hotkey/HotkeyManager.h"
#include "output/insert/PasteRoad.h"
#include "speech/ASREngine.h"
#include "speech/AudioCaptureManager.h"
#include "speech/ModelAudio.h"
#include "speech/StreamingASRCoordinator.h"

#include <QString>

#include <algorithm>
#include <memory>
#include <vector>

namespace talvora {

namespace {

// A key chord within a hold's first second of recording is typing (AltGr, a shortcut); after it,
// the dictation under way is kept.
constexpr double chordDiscardsWithinSeconds = 1.0;

} // namespace

std::string shownPreviewText(const std::string& text, size_t keep) {
    const QString q = QString::fromStdString(text);
    const QList<uint> scalars = q.toUcs4();
    if (static_cast<size_t>(scalars.size()) <= keep) return text;
    QList<uint> tail = scalars.mid(scalars.size() - static_cast<qsizetype>(keep));
    return "…" + QString::fromUcs4(reinterpret_cast<const char32_t*>(tail.data()), tail.size()).toStdString();
}

namespace {

// The hint line of a hold marked by Esc (in place of the preview hint): its release saves the
// text without inserting it.
std::optional<std::string> notInsertingHint(bool marked, const std::string& holdKeys) {
    if (!marked) return std::nullopt;
    return "Release " + holdKeys + " to Save (not inserted)";
}

} // namespace

void AppState::setupHotkey() {
    hotkeyManager_ = services_.makeHotkeyManager();
    if (!hotkeyManager_) return;
    hotkeyManager_->setHoldKeys(holdKeys_);
    hotkeyManager_->setHeld(false);
    hotkeyManager_->onHoldStart = lifetime_.guard([this] { holdKeyDown(); });
    hotkeyManager_->onHoldStop = lifetime_.guard([this] { holdKeyUp(); });
    hotkeyManager_->onEscPressedDuringHold = lifetime_.guard([this] { escPressedDuringHold(); });
    // The key watch is missing when the display has no XInput2 2.2 (what input monitoring means here).
    hotkeyManager_->onChordDuringHold = lifetime_.guard([this] { holdKeyChorded(); });
    hotkeyManager_->onPermissionDenied = lifetime_.guard(
        [this] { showNotification("Key Monitoring Unavailable",
                                 "The hold key cannot be watched: this display offers no XInput 2.2. "
                                 "Start Talvora in an X11 session.",
                                 true); });
    hotkeyManager_->start();
}

void AppState::publishHoldState() {
    // The published hold fields follow the hold of the latest key-down, and only it.
    publish(isKeyDown_, hold_ && hold_->keyDown(), &AppState::isKeyDownChanged);
    publish(isHolding_, hold_ && hold_->isRecording(), &AppState::isHoldingChanged);
}

void AppState::holdKeyDown() { startHold(); }

void AppState::holdKeyUp() {
    if (hold_) hold_->releaseKey();
    stopHold();
}

void AppState::holdKeyChorded() {
    std::shared_ptr<Hold> hold = hold_;
    if (!hold) return;
    hold->releaseKey();
    if (hold->chordEndsIt()) {
        // A stray key during a dictation under way: what was said is kept, nothing is pasted.
        logInfo("Hold: a key was pressed with the hold key, ending the hold without inserting");
        hold->markNotInserted();
        stopHold();
        return;
    }
    if (!hold->inProgress() && !hold->unsettled()) return;
    logInfo("Hold: the hold key was part of a key chord, nothing is dictated");
    // Nothing of the key-down was shown (neither "Listening..." nor a refusal), and nothing is.
    discardHold();
    settleKeyDown(*hold, false);
}

void AppState::discardHold() {
    std::shared_ptr<Hold> hold = hold_;
    if (!hold) return;
    const bool wasRecording = hold->isRecording();
    // Its preview stops without a last pass, and the hold's use of the model ends with the drop;
    // the coordinator itself stays until a cycle still under way has given way.
    auto coordinator = hold->coordinator();
    if (!hold->drop()) return;
    impl_->holdFirstSecond.reset();
    // A cold start still under way finds the hold given up when it returns (afterCapture).
    if (!wasRecording) {
        updateCapture();
        return;
    }
    audioCaptureManager_->setOnHoldAudioChunk(nullptr);
    const size_t dropped = audioCaptureManager_->endHold().size();
    logInfo("Hold discarded: " + std::to_string(dropped) + " samples");
    publish(holdPreview_, std::string(), &AppState::holdPreviewChanged);
    if (coordinator) {
        continueOnMain(coordinator->cancel(), life(), [coordinator](std::future<bool>& f) {
            try {
                f.get();
            } catch (const std::exception&) {
            }
        });
    }
    updateCapture(); // capture stops unless background listening runs
}

void AppState::settleKeyDown(Hold& hold, bool isDictation) {
    if (!hold.settle()) return;
    if (rewriteQueue_) {
        if (isDictation)
            rewriteQueue_->yieldForNewHold();
        else
            rewriteQueue_->holdAbandoned();
    }
    if (isDictation) showHold(hold);
}

void AppState::showHold(Hold& hold) {
    if (auto tellUser = hold.takeRefusal()) {
        tellUser();
        return;
    }
    // Released before it recorded: there is nothing to show.
    if (!hold.isRecording()) return;
    hold.openPreview();
    emit hidePopupWindowRequested();
    // Held alone past the first second, its window comes up while the user speaks. Known to
    // dictate only as the key comes up, it raises nothing yet: its paste raises the window when
    // there is a text, and a release that gives none leaves the focus where it is.
    if (hold.target() && hold.keyDown()) {
        // A paste still under way finishes into its own window first.
        const FrontApplication target = *hold.target();
        raiseAfterPastes(target, [this, shown = &hold] { return hold_.get() == shown && shown->keyDown(); });
    }
    const std::string shown =
        !hold.lastPreview().empty() ? shownPreviewText(hold.lastPreview(), previewShownChars) : "Listening...";
    overlay_.show(shown, talvora::OverlayKind::preview, false, true,
                  notInsertingHint(!hold.insertsText(), holdKeysDisplayText()));
}

void AppState::escPressedDuringHold() {
    // Only a hold that records takes it; one not shown yet shows the mark when it is.
    if (!hold_ || !hold_->markNotInserted() || hold_->unsettled()) return;
    // The hold goes on; the bubble keeps its text, and its hint stops promising an insert.
    const std::string shown =
        !hold_->lastPreview().empty() ? shownPreviewText(hold_->lastPreview(), previewShownChars) : "Listening...";
    overlay_.show(shown, talvora::OverlayKind::preview, false, true, notInsertingHint(true, holdKeysDisplayText()));
}

PushEnvironmentReadiness AppState::pushEnvironmentReadiness() const {
    if (permissions_.microphoneStatus() != PermissionStatus::granted)
        return PushEnvironmentReadiness::microphoneMissing;
    if (permissions_.inputMonitoringStatus() != PermissionStatus::granted)
        return PushEnvironmentReadiness::inputMonitoringMissing;
    if (permissions_.accessibilityStatus() != PermissionStatus::granted)
        return PushEnvironmentReadiness::accessibilityMissing;
    // A model known to be missing comes before the engine: without it the engine never gets
    // ready, and only the missing-model refusal fetches it. A cache not looked at yet says nothing.
    auto it = modelLocalCache_.find(asrModel_);
    const bool known = it != modelLocalCache_.end();
    if (known && !it->second) return PushEnvironmentReadiness::modelMissing;
    if (engineState_ != EngineState::ready) return PushEnvironmentReadiness::engineNotReady;
    return known ? PushEnvironmentReadiness::ready : PushEnvironmentReadiness::modelMissing;
}

bool AppState::isOwnWindow(const FrontApplication& app) const {
    return app.ours || (app.pid != 0 && app.pid == services_.ownPid);
}

bool AppState::rememberedWindowStillOpen() const {
    // Judged by the window itself: a program that still runs may have closed it, and raising
    // another of its windows would paste somewhere the user never was.
    if (!lastExternalApp_ || !frontApps_) return false;
    auto now = frontApps_->describeWindow(lastExternalApp_->window);
    // A closed window's id may come back on another one: of the same program, and of the same
    // process when the window names one.
    if (!now || isOwnWindow(*now) || now->wmClass != lastExternalApp_->wmClass) return false;
    if (lastExternalApp_->pid == 0) return true;
    if (now->pid != lastExternalApp_->pid) return false;
    if (!services_.processIdentity) return true;
    auto identity = services_.processIdentity(lastExternalApp_->pid);
    return identity && lastExternalAppIdentity_ && *identity == *lastExternalAppIdentity_;
}

std::optional<FrontApplication> AppState::resolveTarget() const {
    // The window in front as the key goes down, whoever it belongs to, unless it is one of ours.
    if (frontApps_) {
        // A window that an earlier hold's paste raised is not the user's choice.
        auto front = usersFront(frontApps_->frontmost());
        if (front && !isOwnWindow(*front)) return front;
    }
    // Our own window is in front (or none is): the last other window, while it is still open.
    if (rememberedWindowStillOpen()) return lastExternalApp_;
    return std::nullopt;
}

std::optional<pid_t> AppState::resolveTargetPID() const {
    auto target = resolveTarget();
    return target ? std::optional<pid_t>(target->pid) : std::nullopt;
}

void AppState::activateTarget(const FrontApplication& target) {
    if (!frontApps_) return;
    // The very window the hold started in, never another window of its program (the inserter
    // then finds the window gone and leaves the text on the clipboard); by process only when the
    // window is not known.
    if (target.window) {
        frontApps_->activateWindow(target.window);
        return;
    }
    frontApps_->activate(target.pid);
}

void AppState::refuseHoldToTalkOff() {
    showNotification("Hold-to-Talk Disabled", "Turn on Hold to Talk to speak.", false);
    overlay_.show("Hold to Talk is off", talvora::OverlayKind::error, true, false, std::nullopt);
}

void AppState::refuseHold(PushEnvironmentReadiness reason) {
    auto refuse = [this](const char* title, const char* message, const char* overlayText, talvora::OverlayKind kind) {
        showNotification(title, message, true);
        overlay_.show(overlayText, kind, true, false, std::nullopt);
    };
    switch (reason) {
    case PushEnvironmentReadiness::ready: return;
    case PushEnvironmentReadiness::engineNotReady:
        if (refuseHoldForFailedModel()) break;
        refuse("Engine Not Ready", "Still loading models.", "Loading...", talvora::OverlayKind::preview);
        initializeIfEligible();
        break;
    case PushEnvironmentReadiness::microphoneMissing:
        refuse("No Microphone",
               "The sound server (PulseAudio or PipeWire) lists no microphone. Connect one or start the sound "
               "server, then hold again.",
               "No microphone on the sound server", talvora::OverlayKind::error);
        break;
    case PushEnvironmentReadiness::inputMonitoringMissing:
        refuse("Key Monitoring Unavailable",
               "This display offers no XInput 2.2, so the hold key cannot be seen. Start Talvora in an X11 session.",
               "No key monitoring (XInput 2.2)", talvora::OverlayKind::error);
        break;
    case PushEnvironmentReadiness::accessibilityMissing:
        refuse("Key Synthesis Unavailable",
               "This display offers no XTest, so text cannot be pasted. Start Talvora in an X11 session.",
               "No key synthesis (XTest)", talvora::OverlayKind::error);
        break;
    case PushEnvironmentReadiness::modelMissing: refuseHoldForMissingModel(); break;
    }
    emit talvoraOpenOnboarding();
}

void AppState::startHold() {
    if (shutDown_) return;
    // One hold at a time: a key-down while a hold starts or records changes nothing.
    if (hold_ && hold_->inProgress()) {
        logInfo("startHold: a hold is already running, key-down ignored");
        return;
    }
    // Every key-down has its hold, also one that is refused: whether it dictates shows only later
    // (a key chord is typing), and until then nothing of it is seen and a rewrite that is ready to
    // paste waits; the rewrite yields to the hold, and the hold shows (its window raised, its
    // bubble, its refusal), only once that is known.
    auto hold = std::make_shared<Hold>(lifetime_.guard([this] { publishHoldState(); }));
    hold_ = hold;
    impl_->holdFirstSecond.reset();
    publishHoldState();
    if (rewriteQueue_) rewriteQueue_->holdBegins();
    if (!holdToTalkEnabled_) {
        hold->refuse([this] { refuseHoldToTalkOff(); });
        settleWhenHeldAlone(hold);
        return;
    }
    const PushEnvironmentReadiness readiness = pushEnvironmentReadiness();
    if (readiness != PushEnvironmentReadiness::ready) {
        hold->refuse([this, readiness] { refuseHold(readiness); });
        settleWhenHeldAlone(hold);
        return;
    }
    // The target is the window in front now; it is raised only once the key-down dictates.
    hold->activate(resolveTarget(), servedModelKey(), beginModelUse());
    startHoldCapture(hold);
}

void AppState::settleWhenHeldAlone(const std::shared_ptr<Hold>& hold) {
    std::weak_ptr<Hold> weakHold = hold;
    impl_->holdFirstSecond = clock_.singleShot(chordDiscardsWithinSeconds, lifetime_.guard([this, weakHold] {
        auto h = weakHold.lock();
        if (!h) return;
        h->keepPastFirstSecond();
        settleKeyDown(*h, true);
    }));
}

void AppState::startHoldCapture(std::shared_ptr<Hold> hold) {
    if (!hold->stillWanted()) {
        if (hold->drop()) {
            logInfo("startHold: key released before the hold started");
            updateCapture();
        }
        return;
    }
    publish(holdPreview_, std::string(), &AppState::holdPreviewChanged);
    logInfo("Hold start requested. keys=" + holdKeysHintText());

    // Warm only when nothing is still queued for capture: a queued stop would end the capture this
    // hold records from.
    if (captureControl_->runsSettled()) {
        beginRecording(hold);
        return;
    }
    logWarn("startHold: audio not pre-started, cold-starting now");
    hold->startCapture();
    // The hold needs capture: the control starts it on the chosen device (or lets the start
    // already queued stand), and the hold goes on once the queue has settled.
    updateCapture();
    captureControl_->whenSettled(lifetime_.guard([this, hold](const std::string& error) {
        if (!error.empty()) logError("startHold: cold-start failed: " + error);
        afterCapture(hold);
    }));
}

void AppState::afterCapture(std::shared_ptr<Hold> hold) {
    if (!hold->stillWanted()) {
        // The key came up while capture started (the stop may already have given the hold up).
        hold->drop();
        logInfo("startHold: key released while capture started");
        updateCapture(); // capture stops unless background listening runs
        return;
    }
    if (!audioCaptureManager_->isCapturing()) {
        logError("startHold: audio capture unavailable, aborting");
        // Told like a refusal: once the key is known to be held alone.
        hold->drop([this] {
            overlay_.show("Microphone unavailable", talvora::OverlayKind::error, true, false, std::nullopt);
        });
        if (hold->unsettled()) settleWhenHeldAlone(hold);
        updateCapture();
        return;
    }
    beginRecording(hold);
}

std::vector<std::string> AppState::recognitionHotwords() const {
    const ASRScene scene = activeScene();
    if (!scene.hotwords.empty()) return scene.hotwords;
    return PreferencesManager::parseHotwords(hotwordsText_);
}

std::optional<std::string> AppState::recognitionContext() const {
    const ASRScene scene = activeScene();
    if (scene.transcriptionPrompt.empty()) return std::nullopt;
    return scene.transcriptionPrompt;
}

RecognitionPrompt AppState::recognitionPrompt() const {
    return {rawValue(preferredLanguage_), recognitionHotwords(), recognitionContext()};
}

void AppState::beginRecording(std::shared_ptr<Hold> hold) {
    RecognitionPrompt prompt = recognitionPrompt();
    auto coordinator =
        std::make_shared<StreamingASRCoordinator>(*asrEngine_, prompt.language, prompt.hotwords, prompt.sceneContext,
                                                  recognitionMaxTokens, streamingIntervalSeconds);
    if (!hold->record(std::move(prompt), coordinator)) return;
    // The preview recognises what the hold records, its pre-roll included: the words said as the
    // key went down belong to the transcript that the preview becomes.
    audioCaptureManager_->setOnHoldAudioChunk(hold->chunkSink());
    std::vector<float> preroll = audioCaptureManager_->beginHold(); // the hold buffer keeps it for the end too
    std::weak_ptr<Hold> weakHold = hold;
    // Its "Listening..." shows once the key is known to dictate: held alone past the first second,
    // or released.
    settleWhenHeldAlone(hold);
    logInfo("Hold start success. keys=" + holdKeysHintText());

    auto showPreview = lifetime_.guard([this, weakHold](const std::string& text) {
        auto h = weakHold.lock();
        if (!h || !h->showPreview(text)) return;
        overlay_.show(shownPreviewText(text, previewShownChars), talvora::OverlayKind::preview, false, true,
                      notInsertingHint(!h->insertsText(), holdKeysDisplayText()));
    });
    coordinator->start(
        [showPreview](const std::string& text) { postToMain([showPreview, text] { showPreview(text); }); });
    hold->givePreroll(std::move(preroll));
}

void AppState::stopHold() {
    std::shared_ptr<Hold> hold = hold_;
    if (!hold) return;
    settleKeyDown(*hold, true);
    impl_->holdFirstSecond.reset();
    if (!hold->isRecording()) {
        // Released while the start still waits: that hold ends here, nothing records.
        if (hold->drop()) {
            logInfo("stopHold: hold ended before recording began");
            updateCapture();
        }
        return;
    }
    hold->stop();
    std::vector<float> samples = audioCaptureManager_->endHold();
    logInfo("Hold stop: " + std::to_string(samples.size()) + " samples (" +
            fixedText(samples.size() / double(modelSampleRate), 2) + "s)");
    // Tracked from now on, so that quitting before it is delivered keeps it.
    auto recording = trackRecording(std::move(samples), "push", hold->prompt(), hold->asrModel());
    recording->modelUse = hold->takeModelUse();
    audioCaptureManager_->setOnHoldAudioChunk(nullptr);
    // The samples are taken: capture goes on only for background listening.
    updateCapture();

    auto coordinator = hold->coordinator();
    if (!coordinator) {
        finishHold(hold, recording, {}, true);
        return;
    }
    continueOnMain(coordinator->finalize(), life(), [this, coordinator, hold, recording](std::future<std::string>& f) {
        std::string text;
        try {
            text = f.get();
        } catch (const std::exception& e) {
            // Both the last cycle and the coordinator's own whole recognition failed. The hold's
            // samples, pre-roll included, go to the kept recognition, which waits for an engine
            // that is only loading and shows a lasting failure.
            logWarn(std::string("StreamingASR: finalize failed: ") + e.what());
            finishHold(hold, recording, {}, false);
            return;
        }
        finishHold(hold, recording, std::move(text), true);
    });
}

void AppState::finishHold(std::shared_ptr<Hold> hold, std::shared_ptr<KeptRecognition> recording,
                          std::string finalText, bool previewUsable) {
    if (!hold->deliver()) return;
    const std::string preview = text::trimmed(hold->lastPreview());
    publish(holdPreview_, preview, &AppState::holdPreviewChanged);
    // The user's words go to the log at debug level only; info gets their length.
    logInfo("StreamingASR: final preview text length=" + std::to_string(text::characterCount(preview)));
    logDebug("StreamingASR: final preview text='" + preview + "'");
    std::string chosen = !text::trimmed(finalText).empty() ? finalText
                         : previewUsable                   ? holdPreview_
                                                           : std::string();
    // What is pasted and stored carries no control characters, whichever road the text took.
    chosen = text::trimmed(text::pastable(chosen));
    publish(holdPreview_, std::string(), &AppState::holdPreviewChanged);
    processHoldAudio(std::move(hold), std::move(recording), std::move(chosen));
}

void AppState::processHoldAudio(std::shared_ptr<Hold> hold, std::shared_ptr<KeptRecognition> recording,
                                std::string preview) {
    if (recording->keptForNextStart) {
        logInfo("processHoldAudio: kept for the next start, not delivered now");
        hold->finish();
        return;
    }
    const size_t count = recording->samples.size();
    const double seconds = count / double(modelSampleRate);
    logInfo("processHoldAudio: " + std::to_string(count) + " samples (" + fixedText(seconds, 2) + "s)");
    if (!preview.empty() || count == 0) untrackRecording(recording);
    if (count == 0) {
        logWarn("processHoldAudio: no audio");
        showNotification("No Transcript", "No speech detected.", false);
        showDeliveryBubble("No speech detected", talvora::OverlayKind::final, true, std::nullopt);
        hold->finish();
        return;
    }
    if (!preview.empty()) {
        logInfo("processHoldAudio: using streaming preview (audio " + fixedText(seconds, 1) + "s)");
        // The preview ran on the model the hold's lease kept.
        deliverTranscript(hold, preview, hold->asrModel());
        return;
    }
    logInfo("processHoldAudio: running full ASR on " + std::to_string(count) + " samples (" + fixedText(seconds, 1) +
            "s)");
    showDeliveryBubble("Transcribing...", talvora::OverlayKind::preview, false, std::nullopt);
    std::shared_ptr<KeptRecognition> job = std::move(recording);
    job->waits = [this] {
        showDeliveryBubble("Waiting for the speech model...", talvora::OverlayKind::preview, false, std::nullopt);
    };
    job->recognised = [this, hold](const ASRResult& r) {
        const std::string transcript = text::trimmed(text::pastable(r.text));
        if (transcript.empty()) {
            logWarn("processHoldAudio: empty transcript");
            showNotification("No Transcript", "No speech detected.", false);
            showDeliveryBubble("No speech detected", talvora::OverlayKind::final, true, std::nullopt);
            hold->finish();
            return;
        }
        // The model that ran it: a recording that waited for the engine let go of the hold's
        // model, and a reload may have put another one in meanwhile.
        deliverTranscript(hold, transcript, recognisedModelKey(r));
    };
    job->failed = [this, hold](const std::exception& e) {
        holdRecognitionFailed(e.what());
        hold->finish();
    };
    recognizeKept(std::move(job));
}

void AppState::recognizeKept(std::shared_ptr<KeptRecognition> job) {
    // The engine takes the inference lock itself. The samples stay with the job until it has a text;
    // it is recognised with the prompt it was recorded with, whatever the settings are now.
    job->recognising = true;
    auto result = asrEngine_->transcribe(
        job->samples, job->prompt.language, job->prompt.hotwords, job->prompt.sceneContext, recognitionMaxTokens,
        job->source == "background" ? RecognitionPriority::background : RecognitionPriority::hold);
    continueOnMain(std::move(result), life(), [this, job](std::future<ASRResult>& f) {
        job->recognising = false;
        if (job->keptForNextStart) {
            // Quitting kept it on disk meanwhile: the next start stores its row, not this run.
            logInfo(job->logPrefix + ": recognised after it was kept for the next start, left to that");
            return;
        }
        ASRResult r;
        try {
            r = f.get();
        } catch (const ASRError& e) {
            // No model in the engine (it is loading or reloading): the recording waits for one,
            // and quitting meanwhile keeps it for the next start.
            if (e.kind() == ASRError::Kind::modelNotLoaded) {
                waitForEngineThenRecognize(job, e.what());
                return;
            }
            untrackRecording(job);
            job->failed(e);
            return;
        } catch (const std::exception& e) {
            untrackRecording(job);
            job->failed(e);
            return;
        }
        if (job->waitingSince) logInfo(job->logPrefix + ": recognised once the engine was ready");
        untrackRecording(job);
        job->recognised(r);
    });
}

void AppState::waitForEngineThenRecognize(std::shared_ptr<KeptRecognition> job, const std::string& reason) {
    if (!job->waitingSince) {
        job->waitingSince = clock_.now();
        logWarn(job->logPrefix + ": " + reason + ", keeping the recording until the engine is ready");
        if (job->waits) job->waits();
        // Nothing is in use while the recording waits: a reload that waits for this hold may go on.
        job->modelUse.reset();
    }
    if (shutDown_) return; // quitting keeps it for the next start
    if (clock_.now() - *job->waitingSince >= recognitionWaitSeconds) {
        logError(job->logPrefix + ": engine not ready after " + fixedText(recognitionWaitSeconds, 0) + "s, giving up");
        untrackRecording(job);
        job->failed(ASRError(ASRError::Kind::modelNotLoaded));
        return;
    }
    scheduleOnce(recognitionRetrySeconds, lifetime_.guard([this, job, reason] {
        if (shutDown_) return;
        if (asrEngine_->state().kind == ASREngine::State::Kind::ready) {
            recognizeKept(job);
            return;
        }
        waitForEngineThenRecognize(job, reason);
    }));
}

void AppState::holdRecognitionFailed(const std::string& description) {
    logError("processHoldAudio: ASR failed: " + description);
    showNotification("ASR Error", description, true);
    showDeliveryBubble(description, talvora::OverlayKind::error, true, std::nullopt);
}

void AppState::deliverTranscript(std::shared_ptr<Hold> hold, const std::string& transcript,
                                 const std::string& asrModel) {
    if (isFillerOnly(transcript)) {
        logDebug("processHoldAudio: filtered filler '" + transcript + "'");
        showDeliveryBubble("Too short", talvora::OverlayKind::final, true, std::nullopt);
        hold->finish();
        return;
    }
    logInfo("processHoldAudio: ASR done. chars=" + std::to_string(text::characterCount(transcript)));
    if (shutDown_) {
        // Quitting: what was dictated is kept in the history; nothing is pasted or rewritten.
        localHistoryStore_.insert(transcript, std::nullopt, asrModel, "push", transcript);
        logInfo("processHoldAudio: quitting, transcript saved without inserting");
        hold->finish();
        return;
    }
    if (smartEditEnabled_ && rewriteQueue_) {
        lastTranscriptionTime_ = clock_.wallTime();
        if (enabled_) applyPowerPolicy();
        RewriteQueueItem item;
        item.rawText = transcript;
        item.backend = smartEditBackend_;
        item.groqAPIKey = groqAPIKey_;
        item.groqModel = groqModel_;
        item.effectiveSystemPrompt = buildEffectiveRewritePrompt();
        item.timeout = smartEditTimeoutSeconds_;
        item.target = hold->target();
        item.asrModel = asrModel;
        item.shouldInsert = hold->insertsText();
        item.voiceActionsEnabled = voiceActionsEnabled_;
        item.actionTags = enabledActionTags();
        unsavedRewrites_.push_back({item, clock_.wallTime()});
        rewriteQueue_->enqueue(std::move(item));
        // The rewrite queue takes it from here.
        hold->finish();
        return;
    }

    const bool stored = localHistoryStore_.insert(transcript, std::nullopt, asrModel, "push", transcript);
    lastTranscriptionTime_ = clock_.wallTime();
    if (enabled_) applyPowerPolicy();
    auto afterDelivery = [this, hold] {
        hold->finish();
        historyManager_->refresh(true, false);
    };
    if (!hold->insertsText() && !stored) {
        keepUnsavedText(transcript);
        afterDelivery();
        return;
    }
    if (!hold->insertsText()) {
        showNotification("Saved to History", "Esc pressed: transcript was not auto-inserted.", false);
        showDeliveryBubble("Saved (not inserted)", talvora::OverlayKind::final, true, std::string("Transcript"));
        afterDelivery();
        return;
    }
    scheduleOnce(insertDelaySeconds, lifetime_.guard([this, transcript, hold, afterDelivery] {
        if (shutDown_) {
            hold->finish();
            return;
        }
        insertTextThen(transcript, hold->target(), [this, transcript, afterDelivery](bool inserted) {
            // A text that was not pasted keeps the bubble that says where it is.
            if (inserted)
                showDeliveryBubble(transcript, talvora::OverlayKind::final, true, std::string("Transcript"));
            afterDelivery();
        });
    }));
}

bool AppState::holdBubbleShown() const { return hold_ && hold_->isRecording() && !hold_->unsettled(); }

void AppState::showDeliveryBubble(const std::string& text, OverlayKind kind, bool autoHide,
                                  const std::optional<std::string>& tip) {
    // The hold under way keeps its "Listening..." and its preview.
    if (holdBubbleShown()) return;
    overlay_.show(text, kind, autoHide, false, tip);
}

void AppState::scheduleOnce(double seconds, std::function<void()> fn) {
    auto& timers = impl_->insertTimers;
    timers.erase(std::remove_if(timers.begin(), timers.end(), [](const auto& t) { return !t || !t->isActive(); }),
                 timers.end());
    timers.push_back(clock_.singleShot(seconds, std::move(fn)));
}

} // namespace talvora
