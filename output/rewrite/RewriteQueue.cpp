#include "output/rewrite/RewriteQueue.h"

#include "core/AppLogger.h"
#include "core/LocalHistoryStore.h"
#include "base/Utf8Text.h"

#include <QObject>

namespace talvora {

struct RewriteQueue::Outcome {
    std::shared_ptr<RewriteQueueItem> item;
    std::shared_ptr<ActiveJob> job;
    std::string finalText;
    std::optional<std::string> rewritten; // for the history row
    std::optional<std::string> answer;    // as the engine returned it, tags included
    std::string feedback;
};

RewriteQueue::RewriteQueue(SmartEditEngine& engine, LocalHistoryStore& store, Clock* clock)
    : engine_(engine), store_(store), clock_(clock ? *clock : Clock::system()),
      context_(std::make_unique<QObject>()) {}

RewriteQueue::~RewriteQueue() {
    lifetime_.end();
    insertTimer_.reset();
}

void RewriteQueue::setDelegate(RewriteQueueDelegate* delegate) {
    delegate_ = delegate;
    delegateToken_ = delegate ? delegate->lifetimeToken() : std::weak_ptr<const void>();
}

RewriteQueueDelegate* RewriteQueue::liveDelegate() const {
    return delegate_ && !delegateToken_.expired() ? delegate_ : nullptr;
}

void RewriteQueue::enqueue(RewriteQueueItem item) {
    pending_.push_back(std::move(item));
    processNextIfIdle();
}

void RewriteQueue::yieldForNewHold() {
    if (active_) {
        active_->shouldInsert = false;
        logInfo("RewriteQueue: yielded active job for new hold (local=false)");
    }
    for (auto& item : pending_)
        item.shouldInsert = false;
}

bool RewriteQueue::smartRewriteApplied(const std::optional<std::string>& rawText,
                                       const std::optional<std::string>& rewrittenText) {
    if (!rawText || !rewrittenText)
        return false;
    const std::string a = text::trimmed(*rawText), b = text::trimmed(*rewrittenText);
    return !a.empty() && !b.empty() && a != b;
}

void RewriteQueue::processNextIfIdle() {
    if (active_ || pending_.empty())
        return;
    auto item = std::make_shared<RewriteQueueItem>(std::move(pending_.front()));
    pending_.pop_front();
    auto job = std::make_shared<ActiveJob>();
    job->shouldInsert = item->shouldInsert;
    active_ = job;
    // The job runs on a later turn of the main loop; the context dies with the queue.
    QMetaObject::invokeMethod(context_.get(), [this, item, job] { processItem(item, job); }, Qt::QueuedConnection);
}

void RewriteQueue::processItem(std::shared_ptr<RewriteQueueItem> item, std::shared_ptr<ActiveJob> job) {
    if (auto* d = liveDelegate())
        d->rewriteQueueShowOverlay(item->rawText, OverlayKind::preview, false, "Rewriting...");

    SmartEditRequest request;
    request.rawText = item->rawText;
    request.model = item->groqModel;
    request.apiKey = item->groqAPIKey;
    request.systemPrompt = item->effectiveSystemPrompt;
    request.noThink = false;
    request.reasoningEffort = "none";
    request.timeout = item->timeout;
    engine_.rewrite(std::move(request), lifetime_.guard([this, item, job](SmartEditResult result) {
        afterRewrite(item, job, std::move(result));
    }));
}

void RewriteQueue::afterRewrite(std::shared_ptr<RewriteQueueItem> item, std::shared_ptr<ActiveJob> job,
                                SmartEditResult result) {
    auto out = std::make_shared<Outcome>();
    out->item = item;
    out->job = job;
    if (result.ok()) {
        const std::string& answer = *result.text;
        out->answer = answer;
        logInfo("RewriteQueue: rewrite done. backend=" + item->backend +
                " chars=" + std::to_string(text::characterCount(answer)));
        std::string t = answer;
        if (item->voiceActionsEnabled && !item->actionTags.empty()) {
            TagParseResult parsed = VoiceAction::parseTags(answer, item->actionTags);
            if (!parsed.actions.empty()) {
                if (auto* d = liveDelegate())
                    out->feedback = d->rewriteQueueExecuteActions(parsed.actions);
                logInfo("RewriteQueue: parsed " + std::to_string(parsed.actions.size()) +
                        " action(s), cleanText=" + std::to_string(text::characterCount(parsed.cleanText)) + " chars");
                t = parsed.cleanText;
            }
        }
        if (!t.empty())
            out->rewritten = t;
        out->finalText = t.empty() ? item->rawText : t;
    } else {
        logWarn("RewriteQueue: rewrite failed, using raw text: " + result.error->logText());
        out->finalText = item->rawText;
    }

    // A failed store is silent: the text is still inserted and shown.
    store_.insert(out->finalText, std::nullopt, item->asrModel, "push", item->rawText, out->rewritten, std::nullopt);

    const std::string tip = smartRewriteApplied(item->rawText, out->answer) ? "Smart rewritten" : "Transcript";
    const bool insert = job->shouldInsert;
    logInfo("RewriteQueue: done. chars=" + std::to_string(text::characterCount(out->finalText)) +
            " shouldInsert=" + (insert ? "true" : "false"));

    if (insert) {
        insertTimer_ = clock_.singleShot(insertDelaySeconds, [this, out, tip] {
            if (auto* d = liveDelegate())
                d->rewriteQueueInsertText(out->finalText, out->item->targetPID);
            if (auto* d = liveDelegate())
                d->rewriteQueueShowOverlay(out->finalText, OverlayKind::final, true, tip);
            finishJob(out);
        });
        return;
    }
    if (auto* d = liveDelegate())
        d->rewriteQueueShowOverlay("Saved (not inserted)", OverlayKind::final, true, tip);
    finishJob(out);
}

void RewriteQueue::finishJob(std::shared_ptr<Outcome> out) {
    if (!out->feedback.empty())
        if (auto* d = liveDelegate())
            d->rewriteQueueShowActionToast(out->feedback);
    if (auto* d = liveDelegate()) {
        d->rewriteQueueRefreshHistory(lifetime_.guard([this] { jobEnded(); }));
        return;
    }
    jobEnded();
}

void RewriteQueue::jobEnded() {
    active_.reset();
    processNextIfIdle();
}

} // namespace talvora
