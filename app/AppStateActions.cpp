// The controller as the rewrite queue's delegate and as the voice actions' target.

#include "app/AppState.h"
#include "app/AppStateImpl.h"

#include "base/FutureContinuation.h"
#include "core/AppLogger.h"
#include "core/HistoryManager.h"
#include "core/LocalHistoryStore.h"
#include "output/rewrite/ActionExecutor.h"

namespace talvora {

void AppState::rewriteQueueShowOverlay(const std::string& text, OverlayKind kind, bool autoHide,
                                       const std::string& tipText) {
    overlay_.show(text, kind, autoHide, false, tipText.empty() ? std::nullopt : std::optional<std::string>(tipText));
}

void AppState::rewriteQueueShowActionToast(const std::string& text) { overlay_.showActionToast(text); }

void AppState::rewriteQueueRefreshHistory(std::function<void()> done) {
    // The queue calls this once per job, after its row is stored: that job is safe now.
    if (!unsavedRewrites_.empty()) unsavedRewrites_.pop_front();
    historyManager_->refresh(true, false);
    if (done) {
        lifetime_.postToMain(std::move(done));
    }
}

void AppState::rewriteQueueInsertText(const std::string& text, const std::optional<FrontApplication>& target,
                                      std::function<void(bool inserted)> done) {
    insertTextThen(text, target, std::move(done));
}

std::string AppState::rewriteQueueExecuteActions(const std::vector<ParsedTag>& actions) {
    return actionExecutor_->executeActions(actions, *this);
}

void AppState::savePendingRewrites() {
    // Jobs pending or running whose row the queue has not stored: their raw text goes into the
    // history now. Only the oldest job can be running, and it may have stored its row just before
    // the queue confirmed it: look for that row first.
    bool first = true;
    for (const auto& queued : unsavedRewrites_) {
        bool stored = false;
        if (first) {
            HistoryQuery q;
            q.limit = 50;
            q.minTimestamp = queued.queuedAt - 1.0;
            for (const auto& row : localHistoryStore_.fetch(q)) {
                if (row.rawText && *row.rawText == queued.item.rawText) {
                    stored = true;
                    break;
                }
            }
            first = false;
        }
        if (stored) continue;
        localHistoryStore_.insert(queued.item.rawText, std::nullopt, queued.item.asrModel, "push", queued.item.rawText);
        logInfo("shutdown: saved the raw text of an unfinished rewrite job (" +
                std::to_string(queued.item.rawText.size()) + " bytes)");
    }
    unsavedRewrites_.clear();
}

} // namespace talvora
