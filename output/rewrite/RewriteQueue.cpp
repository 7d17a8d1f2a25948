/*
 * Runs queued rewrite jobs one at a time, from the raw transcript to the pasted or saved text.
 * enqueue starts a job when none is active, and processItem asks the engine for a rewrite on a
 * later loop turn. afterRewrite runs any action tags through the delegate, stores the history row,
 * and then either delivers the outcome or holds it in waiting_ while a hold key is down. deliver
 * pastes after a delay or reports the text as saved, and finishJob refreshes history before
 * jobEnded starts the next job. A timer bounds each delegate callback, and the job's `ended` flag
 * turns every late callback into a no-op.
 */
#include "output/rewrite/RewriteQueue.h"

#include "base/Utf8Text.h"
#include "core/AppLogger.h"
#include "core/LocalHistoryStore.h"

#include <QObject>

#include <utility>

namespace talvora {

// One job's result, carried from the rewrite through the paste to the end of the job.
struct RewriteQueue::Outcome {
    std::shared_ptr<RewriteQueueItem> item;
    std::shared_ptr<ActiveJob> job;
    std::string finalText;
    std::optional<std::string> rewritten; // for the history row
    std::optional<std::string> answer;    // as the engine returned it, tags included
    std::string feedback;
    std::string tip;          // the bubble's hint line once pasted
    bool insertEnded = false; // the delegate's insertion has answered (or its bound ran out)
    bool stored = false;      // its history row is in the database
};

RewriteQueue::RewriteQueue(SmartEditEngine& engine, LocalHistoryStore& store, Clock* clock)
    : engine_(engine), store_(store), clock_(clock ? *clock : Clock::system()), context_(std::make_unique<QObject>()) {}

RewriteQueue::~RewriteQueue() {
    lifetime_.end();
    insertTimer_.reset();
    refreshBound_.reset();
    insertBound_.reset();
}

// Keeps the delegate's lifetime token so liveDelegate can tell when the delegate is gone; a null
// delegate clears both.
void RewriteQueue::setDelegate(RewriteQueueDelegate* delegate) {
    delegate_ = delegate;
    delegateToken_ = delegate ? delegate->lifetimeToken() : std::weak_ptr<void>();
}

RewriteQueueDelegate* RewriteQueue::liveDelegate() const {
    return delegate_ && !delegateToken_.expired() ? delegate_ : nullptr;
}

void RewriteQueue::enqueue(RewriteQueueItem item) {
    pending_.push_back(std::move(item));
    processNextIfIdle();
}

// While this is set, a finished outcome is parked in waiting_ instead of being pasted.
void RewriteQueue::holdBegins() { holdUnsettled_ = true; }

// A new dictation takes over: the active and pending jobs will not paste. A parked outcome belongs
// to the active job, so it is delivered now as saved rather than inserted.
void RewriteQueue::yieldForNewHold() {
    if (active_) {
        active_->shouldInsert = false;
        logInfo("RewriteQueue: yielded active job for new hold (local=false)");
    }
    for (auto& item : pending_) item.shouldInsert = false;
    holdUnsettled_ = false;
    if (auto out = std::exchange(waiting_, nullptr)) deliver(out);
}

// Without a new dictation the parked outcome keeps its original insert setting; if the rewrite is
// still running, its preview overlay is shown again.
void RewriteQueue::holdAbandoned() {
    holdUnsettled_ = false;
    if (auto out = std::exchange(waiting_, nullptr)) {
        deliver(out);
        return;
    }
    if (active_ && active_->rewriting)
        callDelegate("showOverlay", [&](RewriteQueueDelegate& d) {
            d.rewriteQueueShowOverlay(active_->rawText, OverlayKind::preview, false, "Rewriting...");
        });
}

// True only when both texts are present, non-empty after trimming and different, so "hi " against
// "hi" is false.
bool RewriteQueue::smartRewriteApplied(const std::optional<std::string>& rawText,
                                       const std::optional<std::string>& rewrittenText) {
    if (!rawText || !rewrittenText) return false;
    const std::string a = text::trimmed(*rawText), b = text::trimmed(*rewrittenText);
    return !a.empty() && !b.empty() && a != b;
}

void RewriteQueue::processNextIfIdle() {
    if (active_ || pending_.empty()) return;
    auto item = std::make_shared<RewriteQueueItem>(std::move(pending_.front()));
    pending_.pop_front();
    auto job = std::make_shared<ActiveJob>();
    // Copied into the job so that yieldForNewHold can turn off insertion for the active job
    // without touching its item.
    job->shouldInsert = item->shouldInsert;
    job->rawText = item->rawText;
    active_ = job;
    // The job runs on a later turn of the main loop; the context dies with the queue.
    QMetaObject::invokeMethod(
        context_.get(), [this, item, job] { processItem(item, job); }, Qt::QueuedConnection);
}

// False when there is no live delegate or the call threw. Exceptions are logged with the step name
// and swallowed, so a failing delegate cannot stop the queue, and callers fall back on false.
bool RewriteQueue::callDelegate(const char* step, const std::function<void(RewriteQueueDelegate&)>& call) {
    RewriteQueueDelegate* d = liveDelegate();
    if (!d) return false;
    try {
        call(*d);
        return true;
    } catch (const std::exception& e) {
        logWarn(std::string("RewriteQueue: delegate failed in ") + step + ": " + e.what());
    } catch (...) {
        logWarn(std::string("RewriteQueue: delegate failed in ") + step);
    }
    return false;
}

void RewriteQueue::processItem(std::shared_ptr<RewriteQueueItem> item, std::shared_ptr<ActiveJob> job) {
    callDelegate("showOverlay", [&](RewriteQueueDelegate& d) {
        d.rewriteQueueShowOverlay(item->rawText, OverlayKind::preview, false, "Rewriting...");
    });
    job->rewriting = true;

    SmartEditRequest request;
    request.rawText = item->rawText;
    request.model = item->groqModel;
    request.apiKey = item->groqAPIKey;
    request.systemPrompt = item->effectiveSystemPrompt;
    request.noThink = false;
    request.reasoningEffort = "none";
    request.timeout = item->timeout;
    engine_.rewrite(std::move(request), lifetime_.guard([this, item, job](SmartEditResult result) {
        // A job that has already ended ignores a late answer from the engine.
        if (!job->ended) afterRewrite(item, job, std::move(result));
    }));
}

void RewriteQueue::afterRewrite(std::shared_ptr<RewriteQueueItem> item, std::shared_ptr<ActiveJob> job,
                                SmartEditResult result) {
    job->rewriting = false;
    auto out = std::make_shared<Outcome>();
    out->item = item;
    out->job = job;
    if (result.ok()) {
        const std::string& answer = *result.text;
        out->answer = answer;
        logInfo("RewriteQueue: rewrite done. backend=" + item->backend +
                " chars=" + std::to_string(text::characterCount(answer)));
        std::string t = answer;
        // Tags are parsed only with voice actions on and at least one tag to look for. With no
        // live delegate, `ran` stays true, so the clean text is still used even though no action
        // ran.
        if (item->voiceActionsEnabled && !item->actionTags.empty()) {
            TagParseResult parsed = VoiceAction::parseTags(answer, item->actionTags);
            if (!parsed.actions.empty()) {
                logInfo("RewriteQueue: parsed " + std::to_string(parsed.actions.size()) +
                        " action(s), cleanText=" + std::to_string(text::characterCount(parsed.cleanText)) + " chars");
                t = parsed.cleanText;
                bool ran = true;
                if (liveDelegate())
                    ran = callDelegate("executeActions", [&](RewriteQueueDelegate& d) {
                        out->feedback = d.rewriteQueueExecuteActions(parsed.actions);
                    });
                if (!ran) // the actions broke off: keep what the user said, as a failed rewrite does
                    t.clear();
            }
        }
        // An empty result, for example when the delegate threw, leaves no rewritten text for
        // history and falls back to the raw text.
        if (!t.empty()) out->rewritten = t;
        out->finalText = t.empty() ? item->rawText : t;
    } else {
        logWarn("RewriteQueue: rewrite failed, using raw text: " + result.error->logText());
        if (result.error->httpStatus != 0) logDebug("RewriteQueue: the service answered " + result.error->message);
        out->finalText = item->rawText;
    }

    // A failed store (the store says why) does not stop the paste.
    out->stored = store_.insert(out->finalText, std::nullopt, item->asrModel, "push", item->rawText, out->rewritten,
                                std::nullopt);

    // The comparison uses the answer with its tags, so an answer that only adds a tag to the raw
    // text still counts as smart rewritten.
    out->tip = smartRewriteApplied(item->rawText, out->answer) ? "Smart rewritten" : "Transcript";
    if (holdUnsettled_) {
        // A hold key is down: the paste waits until it is known whether a dictation takes over.
        waiting_ = out;
        return;
    }
    deliver(out);
}

void RewriteQueue::deliver(std::shared_ptr<Outcome> out) {
    if (out->job->ended) return;
    const std::string tip = out->tip;
    const bool insert = out->job->shouldInsert;
    logInfo("RewriteQueue: done. chars=" + std::to_string(text::characterCount(out->finalText)) +
            " shouldInsert=" + (insert ? "true" : "false"));

    // A paste waits insertDelaySeconds on the clock; the job's flag is checked again when the
    // timer fires.
    if (insert) {
        insertTimer_ = clock_.singleShot(insertDelaySeconds, [this, out] {
            if (out->job->ended) return;
            insertFinalText(out);
        });
        return;
    }
    // Text that could not be stored is handed to the delegate to keep, so it is not lost.
    if (out->stored)
        callDelegate("showOverlay", [&](RewriteQueueDelegate& d) {
            d.rewriteQueueShowOverlay("Saved (not inserted)", OverlayKind::final, true, tip);
        });
    else
        callDelegate("keepUnsavedText",
                     [&](RewriteQueueDelegate& d) { d.rewriteQueueKeepUnsavedText(out->finalText); });
    finishJob(out);
}

void RewriteQueue::insertFinalText(std::shared_ptr<Outcome> out) {
    // The bound starts before the call, so a delegate that never answers still lets the queue move
    // on, with the text counted as not inserted.
    insertBound_ = clock_.singleShot(insertBoundSeconds, [this, out] {
        if (out->insertEnded || out->job->ended) return;
        logWarn("RewriteQueue: insertion did not answer, going on");
        insertEnded(out, false);
    });
    const bool called = callDelegate("insertText", [&](RewriteQueueDelegate& d) {
        d.rewriteQueueInsertText(out->finalText, out->item->target,
                                 lifetime_.guard([this, out](bool inserted) { insertEnded(out, inserted); }));
    });
    if (!called) insertEnded(out, false);
}

void RewriteQueue::insertEnded(const std::shared_ptr<Outcome>& out, bool inserted) {
    // Once per job: a late or second answer changes nothing.
    if (out->insertEnded || out->job->ended) return;
    out->insertEnded = true;
    // Whichever of the answer and the bound comes first decides, and the other finds insertEnded
    // set.
    if (insertBound_) insertBound_->cancel();
    // A text that was not pasted keeps the delegate's bubble saying where it is.
    if (inserted)
        callDelegate("showOverlay", [&](RewriteQueueDelegate& d) {
            d.rewriteQueueShowOverlay(out->finalText, OverlayKind::final, true, out->tip);
        });
    finishJob(out);
}

void RewriteQueue::finishJob(std::shared_ptr<Outcome> out) {
    if (!out->feedback.empty())
        callDelegate("showActionToast", [&](RewriteQueueDelegate& d) { d.rewriteQueueShowActionToast(out->feedback); });
    // Without a delegate there is no history to refresh, so the job ends at once.
    if (!liveDelegate()) {
        jobEnded(out->job);
        return;
    }
    std::shared_ptr<ActiveJob> job = out->job;
    // The refresh has the same kind of bound as the insertion: its callback or the timer,
    // whichever fires first, ends the job.
    refreshBound_ = clock_.singleShot(refreshBoundSeconds, [this, job] {
        if (job->ended) return;
        logWarn("RewriteQueue: history refresh did not finish, going on");
        jobEnded(job);
    });
    const bool called = callDelegate("refreshHistory", [&](RewriteQueueDelegate& d) {
        d.rewriteQueueRefreshHistory(lifetime_.guard([this, job] { jobEnded(job); }));
    });
    if (!called) jobEnded(job);
}

void RewriteQueue::jobEnded(const std::shared_ptr<ActiveJob>& job) {
    // Only once per job, and never for one the queue has already left (a late or second `done`).
    if (job->ended || active_ != job) return;
    job->ended = true;
    if (refreshBound_) refreshBound_->cancel();
    active_.reset();
    processNextIfIdle();
}

} // namespace talvora
