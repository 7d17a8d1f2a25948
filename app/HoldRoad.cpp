// The start of the hold's road: the key's events, the refusals, the target, the capture, the
// recording with its preview and bubble, and the end of the recording.

#include "app/HoldRoad.h"

#include "app/Hold.h"
#include "app/KeptRecognition.h"
#include "base/Clock.h"
#include "base/FutureContinuation.h"
#include "base/MainThread.h"
#include "core/AppLogger.h"
#include "output/overlay/OverlayManager.h"
#include "speech/ModelAudio.h"
#include "speech/StreamingASRCoordinator.h"

#include <QList>
#include <QString>

#include <algorithm>
#include <cstdio>

namespace talvora {

std::string shownPreviewText(const std::string& text, size_t keep) {
    const QString q = QString::fromStdString(text);
    const QList<uint> scalars = q.toUcs4();
    if (static_cast<size_t>(scalars.size()) <= keep) return text;
    QList<uint> tail = scalars.mid(scalars.size() - static_cast<qsizetype>(keep));
    return "…" + QString::fromUcs4(reinterpret_cast<const char32_t*>(tail.data()), tail.size()).toStdString();
}

namespace {

std::string seconds2(size_t samples) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.2f", samples / double(modelSampleRate));
    return buf;
}

} // namespace

HoldRoad::HoldRoad(Ports ports, OverlayManager& overlay, Clock& clock)
    : ports_(ports), overlay_(overlay), clock_(clock) {}

HoldRoad::~HoldRoad() { lifetime_.end(); }

bool HoldRoad::needsCapture() const {
    return hold_ && (hold_->step() == Hold::Step::startingCapture || hold_->isRecording());
}

bool HoldRoad::isHolding() const { return hold_ && hold_->bubbleShown(); }

bool HoldRoad::isRecording() const { return hold_ && hold_->isRecording(); }

void HoldRoad::publish() {
    // The published hold fields follow the hold of the latest key-down, and only it.
    ports_.outlet.holdStateChanged(hold_ && hold_->keyDown(), isHolding());
}

std::optional<FrontApplication> HoldRoad::resolveTarget() const {
    // The window in front as the key goes down, whoever it belongs to, unless it is one of ours.
    if (auto front = ports_.windows.frontmost()) {
        // A window that an earlier hold's paste raised and still pastes into is not the user's
        // choice: the one in front before it is.
        if (auto users = ports_.pastes.usersWindowWhilePasting(*front)) front = users;
        if (!ports_.windows.isOwn(*front)) return front;
    }
    // Our own window is in front (or none is): the last other window, while it is still open.
    return ports_.windows.lastOtherWindow();
}

void HoldRoad::keyDown() {
    if (ports_.outlet.quitting()) return;
    // One hold at a time: a key-down while a hold starts or records changes nothing.
    if (hold_ && hold_->inProgress()) {
        logInfo("startHold: a hold is already running, key-down ignored");
        return;
    }
    // Every key-down has its hold, also one that is refused: whether it dictates shows only later
    // (a key chord is typing). Until then no window is raised, no refusal shows and a rewrite that
    // is ready to paste waits; a key held alone for a glance shows its bubble.
    auto hold = std::make_shared<Hold>(lifetime_.guard([this] { publish(); }));
    hold_ = hold;
    firstSecond_.reset();
    glanceTimer_.reset();
    publish();
    ports_.outlet.rewriteHoldBegins();
    if (!ports_.outlet.holdToTalkEnabled()) {
        hold->refuse([this] { refuseHoldToTalkOff(); });
        settleWhenHeldAlone(hold);
        return;
    }
    const PushEnvironmentReadiness readiness = ports_.recognition.readiness();
    if (readiness != PushEnvironmentReadiness::ready) {
        hold->refuse([this, readiness] { refuse(readiness); });
        settleWhenHeldAlone(hold);
        return;
    }
    // The target is the window in front now; it is raised only once the key-down dictates.
    hold->activate(resolveTarget(), ports_.recognition.servedModel(), ports_.recognition.beginModelUse());
    std::weak_ptr<Hold> weakHold = hold;
    const bool typingKey = ports_.capture.holdKeyTypesCharacters();
    glanceTimer_ = clock_.singleShot(typingKey ? typingKeyGlanceSeconds : glanceSeconds,
                                     lifetime_.guard([this, weakHold] {
                                         if (auto h = weakHold.lock()) glance(h);
                                     }));
    // Where the hold key types characters most of its key-downs are typing: a microphone that is
    // not running stays closed until the key has been held alone for a glance.
    if (typingKey && !ports_.capture.runsSettled()) {
        logInfo("startHold: the hold key types characters on this layout, capture waits for a glance");
        return;
    }
    startCapture(hold);
}

void HoldRoad::glance(const std::shared_ptr<Hold>& hold) {
    if (hold != hold_ || !hold->keyDown() || !hold->passGlance()) return;
    // A capture held back for the glance starts now. Either way the bubble shows at once: it
    // follows the key, and a sound server slow to open its stream does not hold it back.
    if (hold->step() == Hold::Step::activating) startCapture(hold);
    showBubble(*hold);
}

void HoldRoad::keyUp() {
    if (hold_) hold_->releaseKey();
    stop();
}

void HoldRoad::holdToTalkTurnedOff() {
    if (hold_) hold_->releaseKey();
    lifetime_.postToMain([this] { stop(); });
}

void HoldRoad::quit() {
    // A hold that still records ends now; its text is recognised and stored (not pasted).
    if (isRecording()) stop();
    glanceTimer_.reset();
    firstSecond_.reset();
    // A hold still being started ends here.
    if (hold_ && dropStarting(*hold_)) ports_.capture.endHold();
}

void HoldRoad::chorded() {
    std::shared_ptr<Hold> hold = hold_;
    if (!hold) return;
    hold->releaseKey();
    if (hold->chordEndsIt()) {
        // A stray key during a dictation under way: what was said is kept, nothing is pasted.
        logInfo("Hold: a key was pressed with the hold key, ending the hold without inserting");
        hold->markNotInserted();
        stop();
        return;
    }
    if (!hold->inProgress() && !hold->unsettled()) return;
    logInfo("Hold: the hold key was part of a key chord, nothing is dictated");
    // No window was raised and no refusal shown; a bubble that showed goes.
    discard();
    settle(*hold, false);
}

void HoldRoad::discard() {
    std::shared_ptr<Hold> hold = hold_;
    if (!hold) return;
    const bool wasRecording = hold->isRecording();
    const bool wasShown = hold->bubbleShown();
    // Its preview stops without a last pass, and the hold's use of the model ends with the drop;
    // the coordinator itself stays until a cycle still under way has given way.
    auto coordinator = hold->coordinator();
    if (!hold->drop()) return;
    firstSecond_.reset();
    glanceTimer_.reset();
    if (wasShown) overlay_.holdLeavesBubble(true);
    // A cold start still under way finds the hold given up when it returns (afterCapture).
    if (!wasRecording) {
        ports_.capture.update();
        return;
    }
    const size_t dropped = ports_.capture.endHold().size();
    logInfo("Hold discarded: " + std::to_string(dropped) + " samples");
    preview_.clear();
    ports_.outlet.previewChanged(preview_);
    if (coordinator) {
        auto ended = coordinator->cancel();
        continueOnMain("a preview's end", std::move(ended), lifetime_.watch(), [coordinator](std::future<bool>& f) {
            try {
                f.get();
            } catch (const std::exception&) {
            }
        });
    }
    ports_.capture.update(); // capture stops unless background listening runs
}

void HoldRoad::settle(Hold& hold, bool dictates) {
    if (!hold.settle()) return;
    ports_.outlet.rewriteHoldSettled(dictates);
    if (dictates) showDictation(hold);
}

void HoldRoad::showDictation(Hold& hold) {
    if (auto tellUser = hold.takeRefusal()) {
        tellUser();
        return;
    }
    // Released before it recorded: there is nothing to show.
    if (!hold.isRecording()) return;
    ports_.windows.hidePopup();
    // Held alone past the first second, its window comes up while the user speaks, after the
    // pastes under way and only while its key is still down then. Known to dictate only as the
    // key comes up, it raises nothing: its paste raises the window when there is a text, and a
    // release that gives none leaves the focus where it is.
    if (hold.target() && hold.keyDown()) {
        std::weak_ptr<Hold> weakHold = hold_;
        ports_.pastes.raiseAfterPastes(*hold.target(), [weakHold] {
            auto h = weakHold.lock();
            return h && h->keyDown() && h->isRecording();
        });
    }
    showBubble(hold);
}

void HoldRoad::showBubble(Hold& hold) {
    if (!hold.showBubble()) return;
    overlay_.holdTakesBubble();
    showPreviewText(hold, hold.lastPreview());
}

void HoldRoad::showPreviewText(const Hold& hold, const std::string& text) {
    // "Listening..." only once capture runs: before that the microphone is still starting.
    const std::string shown = !text.empty()        ? shownPreviewText(text, previewShownChars)
                              : hold.isRecording() ? "Listening..."
                                                   : "Starting microphone...";
    // A hold marked by Esc shows, in place of the preview hint, that its release only saves.
    std::optional<std::string> hint;
    if (!hold.insertsText()) hint = ports_.outlet.holdEndHint("Save (not inserted)");
    overlay_.showForHold(shown, OverlayKind::preview, true, hint);
}

void HoldRoad::escPressed() {
    // Only a hold that records takes it; one whose bubble is not up yet shows the mark when it is.
    if (!hold_ || !hold_->markNotInserted() || !hold_->bubbleShown()) return;
    // The hold goes on; the bubble keeps its text, and its hint stops promising an insert.
    showPreviewText(*hold_, hold_->lastPreview());
}

void HoldRoad::refuseHoldToTalkOff() {
    ports_.outlet.notify("Hold-to-Talk Disabled", "Turn on Hold to Talk to speak.", false);
    overlay_.show("Hold to Talk is off", OverlayKind::error, true, false, std::nullopt);
}

void HoldRoad::refuse(PushEnvironmentReadiness reason) {
    auto tell = [this](const char* title, const std::string& message, const char* overlayText, OverlayKind kind) {
        ports_.outlet.notify(title, message, true);
        overlay_.show(overlayText, kind, true, false, std::nullopt);
    };
    switch (reason) {
    case PushEnvironmentReadiness::ready: return;
    case PushEnvironmentReadiness::engineNotReady:
        if (ports_.recognition.refuseForFailedModel()) break;
        tell("Engine Not Ready", "Still loading models.", "Loading...", OverlayKind::preview);
        ports_.recognition.loadIfEligible();
        break;
    case PushEnvironmentReadiness::microphoneMissing:
        tell("No Microphone",
             "The sound server (PulseAudio or PipeWire) lists no microphone. Connect one or start the sound "
             "server, then hold again.",
             "No microphone on the sound server", OverlayKind::error);
        break;
    case PushEnvironmentReadiness::inputMonitoringMissing:
        if (const std::string why = ports_.recognition.sessionWhyNot(reason); !why.empty())
            tell("Key Monitoring Unavailable", why, "No hold key in this session", OverlayKind::error);
        else
            tell("Key Monitoring Unavailable",
                 "This display offers no XInput 2.2, so the hold key cannot be seen. Start Talvora in an X11 session.",
                 "No key monitoring (XInput 2.2)", OverlayKind::error);
        break;
    case PushEnvironmentReadiness::accessibilityMissing:
        if (const std::string why = ports_.recognition.sessionWhyNot(reason); !why.empty())
            tell("Key Synthesis Unavailable", why, "No paste in this session", OverlayKind::error);
        else
            tell("Key Synthesis Unavailable",
                 "This display offers no XTest, so text cannot be pasted. Start Talvora in an X11 session.",
                 "No key synthesis (XTest)", OverlayKind::error);
        break;
    case PushEnvironmentReadiness::modelMissing: ports_.recognition.refuseForMissingModel(); break;
    }
    ports_.windows.openSetup();
}

void HoldRoad::settleWhenHeldAlone(const std::shared_ptr<Hold>& hold) {
    std::weak_ptr<Hold> weakHold = hold;
    firstSecond_ = clock_.singleShot(chordDiscardsWithinSeconds, lifetime_.guard([this, weakHold] {
        auto h = weakHold.lock();
        if (!h) return;
        h->keepPastFirstSecond();
        settle(*h, true);
    }));
}

void HoldRoad::startCapture(std::shared_ptr<Hold> hold) {
    if (!hold->stillWanted()) {
        if (hold->drop()) {
            logInfo("startHold: key released before the hold started");
            ports_.capture.update();
        }
        return;
    }
    preview_.clear();
    ports_.outlet.previewChanged(preview_);
    logInfo("Hold start requested. keys=" + ports_.outlet.holdKeysHint());

    // Warm only when nothing is still queued for capture: a queued stop would end the capture this
    // hold records from.
    if (ports_.capture.runsSettled()) {
        beginRecording(hold);
        return;
    }
    logWarn("startHold: audio not pre-started, cold-starting now");
    hold->startCapture();
    // The hold needs capture: it starts on the chosen device (or the start already queued stands),
    // and the hold goes on once the queue has settled.
    ports_.capture.update();
    ports_.capture.whenSettled(lifetime_.guard([this, hold](const std::string& error) {
        if (!error.empty()) logError("startHold: cold-start failed: " + error);
        afterCapture(hold);
    }));
}

void HoldRoad::afterCapture(std::shared_ptr<Hold> hold) {
    if (!hold->stillWanted()) {
        // The key came up while capture started (the stop may already have given the hold up).
        dropStarting(*hold);
        logInfo("startHold: key released while capture started");
        ports_.capture.update(); // capture stops unless background listening runs
        return;
    }
    if (!ports_.capture.isCapturing()) {
        logError("startHold: audio capture unavailable, aborting");
        // Told like a refusal: once the key is known to be held alone. A bubble already up goes.
        dropStarting(*hold,
                     [this] { overlay_.show("Microphone unavailable", OverlayKind::error, true, false, std::nullopt); });
        if (hold->unsettled()) settleWhenHeldAlone(hold);
        ports_.capture.update();
        return;
    }
    beginRecording(hold);
}

bool HoldRoad::dropStarting(Hold& hold, std::function<void()> tellUser) {
    const bool wasShown = hold.bubbleShown();
    if (!hold.drop(std::move(tellUser))) return false;
    // Nothing was recorded (or nothing is kept): a bubble shown meanwhile leaves nothing behind.
    if (wasShown) overlay_.holdLeavesBubble(true);
    return true;
}

void HoldRoad::beginRecording(std::shared_ptr<Hold> hold) {
    RecognitionPrompt prompt = ports_.recognition.prompt();
    auto coordinator = ports_.recognition.makePreview(prompt);
    if (!hold->record(std::move(prompt), coordinator)) return;
    // The preview recognises what the hold records from the key-down on, its pre-roll included:
    // the words said as the key went down belong to the transcript that the preview becomes. A
    // chord cancels it.
    std::vector<float> preroll = ports_.capture.beginHold(hold->chunkSink());
    hold->openPreview();
    std::weak_ptr<Hold> weakHold = hold;
    // A dictation once held alone past the first second, or released.
    settleWhenHeldAlone(hold);
    logInfo("Hold start success. keys=" + ports_.outlet.holdKeysHint());

    auto showPreview = lifetime_.guard([this, weakHold](const std::string& text) {
        auto h = weakHold.lock();
        if (!h || !h->showPreview(text) || !h->bubbleShown()) return;
        showPreviewText(*h, text);
    });
    if (coordinator)
        coordinator->start(
            [showPreview](const std::string& text) { postToMain([showPreview, text] { showPreview(text); }); });
    hold->givePreroll(std::move(preroll));
    // A cold start that outlasted the glance shows at once; a bubble that showed the microphone
    // starting says that it listens now.
    if (hold->bubbleShown())
        showPreviewText(*hold, hold->lastPreview());
    else if (hold->pastGlance())
        showBubble(*hold);
}

void HoldRoad::stop() {
    std::shared_ptr<Hold> hold = hold_;
    if (!hold) return;
    settle(*hold, true);
    firstSecond_.reset();
    glanceTimer_.reset();
    if (!hold->isRecording()) {
        // Released while the start still waits: that hold ends here, nothing records. While the
        // microphone was starting for it the user is told that nothing was recorded.
        const bool captureStarting = hold->step() == Hold::Step::startingCapture;
        if (dropStarting(*hold)) {
            logInfo("stopHold: hold ended before recording began");
            if (captureStarting) {
                ports_.outlet.notify("Nothing Recorded",
                                     "The microphone was still starting. Hold the key until \"Listening...\" shows.",
                                     false);
                overlay_.show("Nothing recorded", OverlayKind::final, true, false, std::nullopt);
            }
            ports_.capture.update();
        }
        return;
    }
    const bool wasShown = hold->bubbleShown();
    hold->stop();
    // Its text takes its turn among the pastes now, in the order the holds were released.
    const PastePlace place = ports_.pastes.reservePlace();
    hold->holdPlace(place, lifetime_.guard([this, place] { ports_.pastes.vacate(place); }));
    // What waited for the bubble shows now, ahead of this hold's own outcome.
    if (wasShown) overlay_.holdLeavesBubble(false);
    std::vector<float> samples = ports_.capture.endHold();
    logInfo("Hold stop: " + std::to_string(samples.size()) + " samples (" + seconds2(samples.size()) + "s)");
    // Tracked from now on, so that quitting before it is delivered keeps it.
    auto recording = ports_.recognition.track(std::move(samples), hold->prompt(), hold->asrModel());
    recording->modelUse = hold->takeModelUse();
    // The samples are taken: capture goes on only for background listening.
    ports_.capture.update();

    auto coordinator = hold->coordinator();
    if (!coordinator) {
        finish(hold, recording, {}, true);
        return;
    }
    continueOnMain("a hold's last preview pass", coordinator->finalize(), lifetime_.watch(),
                   [this, coordinator, hold, recording](std::future<std::string>& f) {
                       std::string text;
                       try {
                           text = f.get();
                       } catch (const std::exception& e) {
                           // Both the last cycle and the coordinator's own whole recognition
                           // failed. The hold's samples, pre-roll included, go to the kept
                           // recognition, which waits for an engine that is only loading and
                           // shows a lasting failure.
                           logWarn(std::string("StreamingASR: finalize failed: ") + e.what());
                           finish(hold, recording, {}, false);
                           return;
                       }
                       finish(hold, recording, std::move(text), true);
                   });
}

} // namespace talvora
