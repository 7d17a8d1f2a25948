#pragma once
// Runs smart-rewrite jobs one at a time, in queue order: show the transcript, rewrite it (falling
// back to the raw text when the request fails), run the action tags of the answer, store one
// history row, then insert the result into the target application, or only save it when a newer
// hold took over or Esc was pressed. While a hold key is down and it is not yet known whether it
// starts a dictation (it may be part of a key chord), a job waits with its stored row before it
// pastes. It reaches the overlay, the actions, the insertion and the history list only through
// its delegate, the controller. Main thread only.

#include "base/Clock.h"
#include "base/Lifetime.h"
#include "output/overlay/OverlayKind.h"
#include "output/rewrite/SmartEditEngine.h"
#include "output/rewrite/VoiceAction.h"
#include "platform/FrontApplication.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QObject;

namespace talvora {

class LocalHistoryStore;

// One queued job; everything it needs is captured when it is queued.
struct RewriteQueueItem {
    std::string rawText;
    std::string backend = "groq";
    std::string groqAPIKey;
    std::string groqModel = "qwen/qwen3-32b";
    std::string effectiveSystemPrompt;
    double timeout = 8.0; // seconds
    // The window in front at the hold's start, to paste into; absent when there is none.
    std::optional<FrontApplication> target;
    std::string asrModel;
    bool shouldInsert = true;
    bool voiceActionsEnabled = true;
    std::vector<std::string> actionTags;
};

// The controller's side of the queue. The queue holds it without owning it and skips every
// delegate step once the delegate is gone.
class RewriteQueueDelegate {
public:
    virtual ~RewriteQueueDelegate() = default;

    virtual void rewriteQueueShowOverlay(const std::string& text, OverlayKind kind, bool autoHide,
                                         const std::string& tipText) = 0;
    virtual void rewriteQueueShowActionToast(const std::string& text) = 0;
    // Re-reads the history list's first page and must call `done` exactly once (on the main thread)
    // when finished. The queue does not wait forever: its row is stored before, and a job whose
    // delegate throws here or never calls `done` ends after RewriteQueue::refreshBoundSeconds.
    virtual void rewriteQueueRefreshHistory(std::function<void()> done) = 0;
    // Pastes the text into the target and must call `done` exactly once (on the main thread) with
    // whether it was pasted; one that was not is left on the clipboard, and the delegate has told
    // the user so in the overlay, which the queue then leaves alone. A job whose delegate throws
    // here or never calls `done` goes on after RewriteQueue::insertBoundSeconds, as not pasted.
    virtual void rewriteQueueInsertText(const std::string& text, const std::optional<FrontApplication>& target,
                                        std::function<void(bool inserted)> done) = 0;
    // A save-only job's text whose history row could not be stored: neither pasted nor kept
    // anywhere, so the delegate leaves it on the clipboard and says so in the overlay.
    virtual void rewriteQueueKeepUnsavedText(const std::string& text) = 0;
    // Runs the pairs as voice actions; the non-empty feedback texts joined by "  ·  ".
    virtual std::string rewriteQueueExecuteActions(const std::vector<ParsedTag>& actions) = 0;

    std::weak_ptr<const void> lifetimeToken() const { return lifetime_.watch(); }

private:
    Lifetime lifetime_;
};

class RewriteQueue {
public:
    static constexpr double insertDelaySeconds = 0.08;
    // How long the queue waits for the delegate's history refresh before it moves on.
    static constexpr double refreshBoundSeconds = 10.0;
    // How long the queue waits for the delegate's insertion (its waits for the target are shorter).
    static constexpr double insertBoundSeconds = 10.0;

    RewriteQueue(SmartEditEngine& engine, LocalHistoryStore& store, Clock* clock = nullptr);
    // Jobs still pending are dropped; a running one stops where it is.
    ~RewriteQueue();

    RewriteQueue(const RewriteQueue&) = delete;
    RewriteQueue& operator=(const RewriteQueue&) = delete;

    void setDelegate(RewriteQueueDelegate* delegate);

    void enqueue(RewriteQueueItem item);
    // A hold key went down: a job that is ready to paste waits until the key-down is settled by
    // one of the two calls below.
    void holdBegins();
    // A new hold begins: the running job and every pending one will only be saved.
    void yieldForNewHold();
    // The key-down was no dictation after all (a key chord): the jobs go on as if it never came,
    // and a job still rewriting shows its bubble again.
    void holdAbandoned();

    bool isBusy() const { return active_ != nullptr; }
    size_t pendingCount() const { return pending_.size(); }

    // True when both texts are present and, trimmed, non-empty and different.
    static bool smartRewriteApplied(const std::optional<std::string>& rawText,
                                    const std::optional<std::string>& rewrittenText);

private:
    struct ActiveJob {
        bool shouldInsert = true;
        bool ended = false;     // the queue has moved on; late steps of the job do nothing
        bool rewriting = false; // its request is out, its bubble shows the transcript
        std::string rawText;
    };
    struct Outcome;

    RewriteQueueDelegate* liveDelegate() const;
    void processNextIfIdle();
    void processItem(std::shared_ptr<RewriteQueueItem> item, std::shared_ptr<ActiveJob> job);
    void afterRewrite(std::shared_ptr<RewriteQueueItem> item, std::shared_ptr<ActiveJob> job, SmartEditResult result);
    // Pastes or only saves, once no unsettled key-down holds it back.
    void deliver(std::shared_ptr<Outcome> outcome);
    void insertFinalText(std::shared_ptr<Outcome> outcome);
    void insertEnded(const std::shared_ptr<Outcome>& outcome, bool inserted);
    void finishJob(std::shared_ptr<Outcome> outcome);
    void jobEnded(const std::shared_ptr<ActiveJob>& job);
    // Runs one delegate step; false when there is no delegate or the step threw.
    bool callDelegate(const char* step, const std::function<void(RewriteQueueDelegate&)>& call);

    SmartEditEngine& engine_;
    LocalHistoryStore& store_;
    Clock& clock_;
    RewriteQueueDelegate* delegate_ = nullptr;
    std::weak_ptr<const void> delegateToken_;
    std::shared_ptr<ActiveJob> active_;
    std::deque<RewriteQueueItem> pending_;
    bool holdUnsettled_ = false;
    std::shared_ptr<Outcome> waiting_; // the active job's outcome, waiting for the key-down to settle
    std::unique_ptr<Timer> insertTimer_;
    std::unique_ptr<Timer> refreshBound_;
    std::unique_ptr<Timer> insertBound_;
    std::unique_ptr<QObject> context_;
    Lifetime lifetime_;
};

} // namespace talvora
