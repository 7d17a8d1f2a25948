// The end of the hold's road: the text is chosen (the preview's final text, its last text, or a
// recognition of the whole recording), filtered, and stored and pasted or handed to the rewrite
// queue.

#include "app/Hold.h"
#include "app/HoldRoad.h"
#include "app/KeptRecognition.h"
#include "app/TranscriptFilters.h"

#include "base/Utf8Text.h"
#include "core/AppLogger.h"
#include "output/overlay/OverlayManager.h"
#include "speech/ASREngine.h"
#include "speech/ModelAudio.h"

#include <cstdio>

namespace talvora {

namespace {

std::string secondsText(size_t samples, int decimals) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, samples / double(modelSampleRate));
    return buf;
}

} // namespace

void HoldRoad::finish(std::shared_ptr<Hold> hold, std::shared_ptr<KeptRecognition> recording, std::string finalText,
                      bool previewUsable) {
    if (!hold->deliver()) return;
    const std::string preview = text::trimmed(hold->lastPreview());
    ports_.outlet.previewChanged(preview);
    // The user's words go to the log at debug level only; info gets their length.
    logInfo("StreamingASR: final preview text length=" + std::to_string(text::characterCount(preview)));
    logDebug("StreamingASR: final preview text='" + preview + "'");
    std::string chosen = !text::trimmed(finalText).empty() ? finalText : previewUsable ? preview : std::string();
    // What is pasted and stored carries no control characters, whichever road the text took.
    chosen = text::trimmed(text::pastable(chosen));
    ports_.outlet.previewChanged(std::string());
    deliverRecording(std::move(hold), std::move(recording), std::move(chosen));
}

void HoldRoad::deliverRecording(std::shared_ptr<Hold> hold, std::shared_ptr<KeptRecognition> recording,
                                std::string preview) {
    if (recording->keptForNextStart) {
        logInfo("processHoldAudio: kept for the next start, not delivered now");
        hold->finish();
        return;
    }
    const size_t count = recording->samples.size();
    logInfo("processHoldAudio: " + std::to_string(count) + " samples (" + secondsText(count, 2) + "s)");
    if (!preview.empty() || count == 0) ports_.recognition.untrack(recording);
    auto noSpeech = [this, hold] {
        ports_.outlet.notify("No Transcript", "No speech detected.", false);
        overlay_.show("No speech detected", OverlayKind::final, true, false, std::nullopt);
        hold->finish();
    };
    if (count == 0) {
        logWarn("processHoldAudio: no audio");
        noSpeech();
        return;
    }
    if (!preview.empty()) {
        logInfo("processHoldAudio: using streaming preview (audio " + secondsText(count, 1) + "s)");
        // The preview ran on the model the hold's lease kept.
        deliver(hold, preview, hold->asrModel());
        return;
    }
    logInfo("processHoldAudio: running full ASR on " + std::to_string(count) + " samples (" +
            secondsText(count, 1) + "s)");
    overlay_.show("Transcribing...", OverlayKind::preview, false, false, std::nullopt);
    recording->waits = lifetime_.guard([this] {
        overlay_.show("Waiting for the speech model...", OverlayKind::preview, false, false, std::nullopt);
    });
    recording->recognised = lifetime_.guard([this, hold, noSpeech](const ASRResult& r) {
        const std::string transcript = text::trimmed(text::pastable(r.text));
        if (transcript.empty()) {
            logWarn("processHoldAudio: empty transcript");
            noSpeech();
            return;
        }
        // The model that ran it: a recording that waited for the engine let go of the hold's
        // model, and a reload may have put another one in meanwhile.
        deliver(hold, transcript, ports_.recognition.modelOf(r));
    });
    recording->failed = lifetime_.guard([this, hold](const std::exception& e) {
        recognitionFailed(e.what());
        hold->finish();
    });
    ports_.recognition.recognize(std::move(recording));
}

void HoldRoad::recognitionFailed(const std::string& description) {
    logError("processHoldAudio: ASR failed: " + description);
    ports_.outlet.notify("ASR Error", description, true);
    overlay_.show(description, OverlayKind::error, true, false, std::nullopt);
}

void HoldRoad::deliver(std::shared_ptr<Hold> hold, const std::string& transcript, const std::string& asrModel) {
    if (isFillerOnlyText(transcript)) {
        logDebug("processHoldAudio: filtered filler '" + transcript + "'");
        overlay_.show("Too short", OverlayKind::final, true, false, std::nullopt);
        hold->finish();
        return;
    }
    logInfo("processHoldAudio: ASR done. chars=" + std::to_string(text::characterCount(transcript)));
    // Quitting: what was dictated is kept in the history and, when it was to be pasted, handed to
    // the pastes, which leave it on the clipboard; nothing is rewritten.
    const bool quitting = ports_.outlet.quitting();
    if (!quitting && ports_.outlet.rewrite(transcript, hold->target(), asrModel, hold->insertsText())) {
        // The rewrite queue takes it from here.
        hold->finish();
        return;
    }

    const bool stored = ports_.outlet.store(transcript, asrModel);
    if (quitting) {
        logInfo("processHoldAudio: quitting, transcript saved without inserting");
        if (hold->insertsText())
            ports_.pastes.paste(
                transcript, hold->target(), [hold](bool) { hold->finish(); }, hold->usePlace(), 0);
        else
            hold->finish();
        return;
    }
    ports_.outlet.transcribed();
    auto afterDelivery = [this, hold] {
        hold->finish();
        ports_.outlet.refreshHistory();
    };
    if (!hold->insertsText() && !stored) {
        ports_.outlet.keepUnsaved(transcript);
        afterDelivery();
        return;
    }
    if (!hold->insertsText()) {
        ports_.outlet.notify("Saved to History", "Esc pressed: transcript was not auto-inserted.", false);
        overlay_.show("Saved (not inserted)", OverlayKind::final, true, false, std::string("Transcript"));
        afterDelivery();
        return;
    }
    // From here the text is the pastes': in the hold's place, after the short delay.
    ports_.pastes.paste(transcript, hold->target(), lifetime_.guard([this, transcript, afterDelivery](bool inserted) {
        // A text that was not pasted keeps the bubble that says where it is.
        if (inserted) overlay_.show(transcript, OverlayKind::final, true, false, std::string("Transcript"));
        afterDelivery();
    }),
                        hold->usePlace(), insertDelaySeconds);
}

} // namespace talvora
