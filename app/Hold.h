#pragma once
// One hold of the hold key, from the key going down to the delivery of its text: the step it is at,
// what it was started for (its target window, its model and the engine's lease on it, its prompt),
// its live preview, and whether its text is pasted. Every continuation of a hold asks its Hold
// whether to go on; a step taken out of order is refused and changes nothing.

#include "platform/FrontApplication.h"
#include "speech/LanguagePrompt.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace talvora {

class StreamingASRCoordinator;
class PreviewFeed;

class Hold {
public:
    enum class Step {
        idle,            // the key went down, not yet checked
        activating,      // its target is chosen (and raised only once it dictates), capture next
        startingCapture, // waits for capture to run
        recording,       // the hold buffer collects, the preview runs
        finalizing,      // the key came up: the preview's last pass
        delivering,      // the text is chosen, recognised, stored and pasted
        done,            // delivered, or refused or discarded on the way
    };

    // `changed` is told after every step taken and every change of the key (may be empty).
    explicit Hold(std::function<void()> changed = {});
    ~Hold();
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

    Step step() const { return step_; }
    // The key that started it is still down (a chord counts as its release).
    bool keyDown() const { return keyDown_; }
    // Still being started for a key that is down: the start's waits go on only while this holds.
    bool stillWanted() const;
    // Started and not yet past its recording: it needs capture.
    bool inProgress() const;
    bool isRecording() const { return step_ == Step::recording; }
    // Recorded past its first second: a key chord ends it as Esc does instead of discarding it.
    bool chordEndsIt() const { return step_ == Step::recording && kept_; }
    // Whether its key-down turns out to be a dictation is not known yet. Until it is, no window
    // is raised and no refusal shows; its bubble may show once the key was held alone a glance.
    bool unsettled() const { return unsettled_; }

    // ---- Steps; each returns false, and does nothing, when taken from a step it does not follow.
    // idle -> done: a start that was refused; `tellUser` shows the refusal once the key-down is
    // known to be a dictation (may be empty).
    bool refuse(std::function<void()> tellUser = {});
    // idle -> activating, with what the hold is started for.
    bool activate(std::optional<FrontApplication> target, std::string asrModel, std::shared_ptr<void> modelUse);
    // activating -> startingCapture (the key is down).
    bool startCapture();
    // activating / startingCapture -> recording (the key is down), with its prompt and preview.
    bool record(RecognitionPrompt prompt, std::shared_ptr<StreamingASRCoordinator> coordinator);
    // recording -> finalizing.
    bool stop();
    // finalizing -> delivering.
    bool deliver();
    // delivering -> done.
    bool finish();
    // activating / startingCapture / recording -> done: released before it recorded, discarded by a
    // chord, no microphone (`tellUser` as for refuse), quitting.
    bool drop(std::function<void()> tellUser = {});

    // ---- Within a step.
    bool releaseKey();
    // Once: whether the key-down dictates is known now (true the first time only).
    bool settle();
    // recording: the first second has passed.
    bool keepPastFirstSecond();
    // recording: Esc, or a chord after the first second: the text is only saved.
    bool markNotInserted();
    // recording: a preview text to show; remembered as the last one.
    bool showPreview(const std::string& text);
    // Once: the key has been held alone for a glance (true the first time only).
    bool passGlance();
    bool pastGlance() const { return glanced_; }
    // startingCapture / recording: its bubble shows from now on (true the first time only). What
    // the user sees follows the key, not the sound server: a capture still starting shows as well.
    bool showBubble();
    // It starts capture or records, and its bubble shows.
    bool bubbleShown() const { return shown_ && (step_ == Step::startingCapture || step_ == Step::recording); }

    // ---- What it owns.
    const std::optional<FrontApplication>& target() const { return target_; }
    bool insertsText() const { return insertsText_; }
    const std::string& asrModel() const { return asrModel_; }
    const RecognitionPrompt& prompt() const { return prompt_; }
    const std::string& lastPreview() const { return lastPreview_; }
    const std::shared_ptr<StreamingASRCoordinator>& coordinator() const { return coordinator_; }
    // The engine's lease on the hold's model, held until it is handed on or the hold is done.
    const std::shared_ptr<void>& modelUse() const { return modelUse_; }
    std::shared_ptr<void> takeModelUse() { return std::move(modelUse_); }
    // For the capture manager's hold-chunk callback (any thread): each chunk to the preview, in
    // order after the pre-roll. Empty before recording.
    std::function<void(const std::vector<float>&)> chunkSink() const;
    // The pre-roll, once, to the preview ahead of the chunks. The preview is given nothing (and
    // so recognises nothing) until it is opened: the pre-roll and the chunks so far wait for it.
    void givePreroll(std::vector<float> samples);
    // recording: the preview begins recognising.
    bool openPreview();
    // Its place in the order of the pastes, taken as its key came up: `vacate` gives it up when the
    // hold is done (or gone) without having used it.
    void holdPlace(unsigned long long place, std::function<void()> vacate);
    // The place, for its paste (it is not given up afterwards); 0 when it has none.
    unsigned long long usePlace();
    // The refusal to show, once (empty when there is none or it was taken).
    std::function<void()> takeRefusal() { return std::move(refusal_); }

private:
    bool take(std::initializer_list<Step> from, Step to);
    void notify();
    void vacatePlace();

    std::function<void()> changed_;
    Step step_ = Step::idle;
    bool keyDown_ = true;
    bool unsettled_ = true;
    bool kept_ = false;
    bool glanced_ = false;
    bool shown_ = false;
    bool insertsText_ = true;
    std::optional<FrontApplication> target_;
    std::string asrModel_;
    std::shared_ptr<void> modelUse_;
    RecognitionPrompt prompt_;
    std::shared_ptr<StreamingASRCoordinator> coordinator_;
    std::shared_ptr<PreviewFeed> feed_;
    std::optional<std::vector<float>> preroll_; // given, not yet handed to the preview
    bool previewOpen_ = false;
    std::function<void()> refusal_;
    std::string lastPreview_;
    unsigned long long place_ = 0;
    std::function<void()> vacate_;
};

// "recording", ... for logs and test output.
const char* stepName(Hold::Step step);

} // namespace talvora
