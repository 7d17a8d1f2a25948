/*
 * Tracks one hold through a fixed chain of steps. Each public step method goes through take, which
 * refuses a move from any step it does not list, and otherwise sets the step, lets go of what the
 * hold owns on reaching done, and calls the change callback. Audio reaches the live preview only
 * after record has made a PreviewFeed. openPreview and givePreroll may then come in either order;
 * chunks from chunkSink wait inside the feed until the pre-roll has been handed over.
 */
#include "app/Hold.h"

#include "speech/StreamingASRCoordinator.h"

#include <algorithm>
#include <mutex>
#include <utility>

namespace talvora {

// Hands a hold's audio to its live preview in the order it was recorded: the pre-roll, then every
// chunk. The chunk callback is in place before the hold begins, so that no chunk falls between the
// pre-roll and the first one it is given; chunks that come before the pre-roll is handed over (on
// the audio thread, while the hold begins on the main one) wait for it.
class PreviewFeed {
public:
    // The feed does not keep the coordinator alive: once it is gone, lock fails and chunks are
    // dropped.
    explicit PreviewFeed(std::weak_ptr<StreamingASRCoordinator> coordinator) : coordinator_(std::move(coordinator)) {}

    // Runs on the audio thread. Before the pre-roll, each chunk is copied into early_ in arrival
    // order.
    void chunk(const std::vector<float>& samples) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!prerollGiven_) {
            early_.push_back(samples);
            return;
        }
        if (auto c = coordinator_.lock()) c->processAudioChunk(samples);
    }

    void preroll(std::vector<float> samples) {
        std::lock_guard<std::mutex> lock(mutex_);
        // A second pre-roll is ignored, so the early chunks are replayed only once.
        if (prerollGiven_) return;
        prerollGiven_ = true;
        if (auto c = coordinator_.lock()) {
            if (!samples.empty()) c->processAudioChunk(std::move(samples));
            // Early chunks follow the pre-roll in the order they came. If the coordinator is gone,
            // clear below discards them unheard.
            for (auto& early : early_) c->processAudioChunk(std::move(early));
        }
        early_.clear();
    }

private:
    std::mutex mutex_;
    std::weak_ptr<StreamingASRCoordinator> coordinator_;
    bool prerollGiven_ = false;
    std::vector<std::vector<float>> early_;
};

Hold::Hold(std::function<void()> changed) : changed_(std::move(changed)) {}

Hold::~Hold() { vacatePlace(); }

void Hold::holdPlace(unsigned long long place, std::function<void()> vacate) {
    // Taking a new place first gives up the old one through its own vacate callback.
    vacatePlace();
    place_ = place;
    vacate_ = std::move(vacate);
}

unsigned long long Hold::usePlace() {
    // Dropping vacate without calling it keeps the place reserved for the paste. Returns 0 when no
    // place is held.
    vacate_ = nullptr;
    return std::exchange(place_, 0);
}

void Hold::vacatePlace() {
    place_ = 0;
    // The callback is cleared before it runs, so a nested vacatePlace cannot call it a second
    // time.
    if (auto vacate = std::exchange(vacate_, nullptr)) vacate();
}

bool Hold::stillWanted() const {
    return keyDown_ && (step_ == Step::activating || step_ == Step::startingCapture);
}

bool Hold::inProgress() const {
    return step_ == Step::activating || step_ == Step::startingCapture || step_ == Step::recording;
}

bool Hold::take(std::initializer_list<Step> from, Step to) {
    // For example, stop() while finalizing finds finalizing missing from {recording}. It returns
    // false with no step change and no notify.
    if (std::find(from.begin(), from.end(), step_) == from.end()) return false;
    step_ = to;
    if (to == Step::done) {
        // What a finished hold held is let go; its target and texts stay readable.
        vacatePlace();
        modelUse_.reset();
        coordinator_.reset();
        feed_.reset();
    }
    notify();
    return true;
}

void Hold::notify() {
    if (changed_) changed_();
}

bool Hold::refuse(std::function<void()> tellUser) {
    if (!take({Step::idle}, Step::done)) return false;
    refusal_ = std::move(tellUser);
    return true;
}

bool Hold::activate(std::optional<FrontApplication> target, std::string asrModel, std::shared_ptr<void> modelUse) {
    // The step is checked before any argument is moved in, so a refused activate leaves target,
    // model and lease untouched.
    if (step_ != Step::idle) return false;
    target_ = std::move(target);
    asrModel_ = std::move(asrModel);
    modelUse_ = std::move(modelUse);
    return take({Step::idle}, Step::activating);
}

bool Hold::startCapture() {
    if (!keyDown_) return false;
    return take({Step::activating}, Step::startingCapture);
}

bool Hold::record(RecognitionPrompt prompt, std::shared_ptr<StreamingASRCoordinator> coordinator) {
    if (!stillWanted()) return false;
    prompt_ = std::move(prompt);
    coordinator_ = std::move(coordinator);
    // Without a coordinator there is no feed. chunkSink then returns empty and givePreroll does
    // nothing.
    feed_ = coordinator_ ? std::make_shared<PreviewFeed>(coordinator_) : nullptr;
    return take({Step::activating, Step::startingCapture}, Step::recording);
}

bool Hold::stop() { return take({Step::recording}, Step::finalizing); }

bool Hold::deliver() {
    if (!take({Step::finalizing}, Step::delivering)) return false;
    // The preview has given its last text.
    coordinator_.reset();
    feed_.reset();
    return true;
}

bool Hold::finish() { return take({Step::delivering}, Step::done); }

bool Hold::drop(std::function<void()> tellUser) {
    if (!take({Step::activating, Step::startingCapture, Step::recording}, Step::done)) return false;
    refusal_ = std::move(tellUser);
    return true;
}

bool Hold::releaseKey() {
    if (!keyDown_) return false;
    keyDown_ = false;
    notify();
    return true;
}

bool Hold::settle() {
    if (!unsettled_) return false;
    unsettled_ = false;
    return true;
}

bool Hold::keepPastFirstSecond() {
    // Succeeds only once per hold, and only while it records.
    if (step_ != Step::recording || kept_) return false;
    kept_ = true;
    return true;
}

bool Hold::markNotInserted() {
    if (step_ != Step::recording) return false;
    insertsText_ = false;
    return true;
}

bool Hold::showPreview(const std::string& text) {
    if (step_ != Step::recording) return false;
    lastPreview_ = text;
    return true;
}

bool Hold::passGlance() {
    if (glanced_) return false;
    glanced_ = true;
    return true;
}

bool Hold::showBubble() {
    if ((step_ != Step::startingCapture && step_ != Step::recording) || shown_) return false;
    shown_ = true;
    notify();
    return true;
}

std::function<void(const std::vector<float>&)> Hold::chunkSink() const {
    if (!feed_) return nullptr;
    // The lambda holds its own shared_ptr to the feed, so the capture thread can keep calling it
    // after feed_ is reset.
    return [feed = feed_](const std::vector<float>& samples) { feed->chunk(samples); };
}

void Hold::givePreroll(std::vector<float> samples) {
    if (!feed_ || preroll_) return;
    preroll_ = std::move(samples);
    // A moved-from optional stays engaged, so a later givePreroll still returns early.
    if (previewOpen_) feed_->preroll(std::move(*preroll_));
}

bool Hold::openPreview() {
    if (step_ != Step::recording || previewOpen_) return false;
    previewOpen_ = true;
    // Hands over a pre-roll that arrived before the preview opened. Since preroll_ stays engaged
    // after the move, givePreroll stays blocked.
    if (feed_ && preroll_) feed_->preroll(std::move(*preroll_));
    return true;
}

const char* stepName(Hold::Step step) {
    switch (step) {
    case Hold::Step::idle: return "idle";
    case Hold::Step::activating: return "activating";
    case Hold::Step::startingCapture: return "starting capture";
    case Hold::Step::recording: return "recording";
    case Hold::Step::finalizing: return "finalizing";
    case Hold::Step::delivering: return "delivering";
    case Hold::Step::done: return "done";
    }
    // Reached only for a value outside the listed enumerators.
    return "?";
}

} // namespace talvora
