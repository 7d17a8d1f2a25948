/*
 * Mirrors the newest page of the history store into an observable list, hiding rows stamped at or
 * before the stored clearing time, and tracks which rows show their original text. Each setter
 * emits its signal only when the value really changes. Polling and explicit refreshes both go
 * through refresh, which afterwards drops original-text selections for rows no longer listed.
 * clearView moves the clearing time to now and saves it, so the list stays cleared after a
 * restart.
 */
#include "core/HistoryManager.h"

#include "core/AppLogger.h"
#include "core/PreferencesManager.h"

#include <cmath>

namespace talvora {

HistoryManager::HistoryManager(LocalHistoryStore& store, PreferencesManager& prefs, Clock& clock, QObject* parent)
    : QObject(parent), store_(store), prefs_(prefs), clock_(clock) {
    auto stored = prefs_.number(historyClearedAtKey); // non-finite values read as none
    if (stored && *stored > 0) historyClearedAt_ = *stored;
}

HistoryManager::~HistoryManager() = default;

QVariant HistoryManager::historyClearedAtValue() const {
    return historyClearedAt_ ? QVariant(*historyClearedAt_) : QVariant();
}

void HistoryManager::setRecentHistory(TranscriptList rows) {
    if (rows == recentHistory_) return;
    recentHistory_ = std::move(rows);
    emit recentHistoryChanged();
}

void HistoryManager::setHistoryClearedAt(std::optional<double> value) {
    if (value == historyClearedAt_) return;
    historyClearedAt_ = value;
    emit historyClearedAtChanged();
}

void HistoryManager::setHistoryOriginalDisplayIds(const HistoryIdSet& ids) {
    if (ids == originalDisplayIds_) return;
    originalDisplayIds_ = ids;
    emit historyOriginalDisplayIdsChanged();
}

void HistoryManager::setShowsOriginal(std::int64_t historyId, bool original) {
    HistoryIdSet ids = originalDisplayIds_;
    if (original)
        ids.insert(historyId);
    else
        ids.erase(historyId);
    setHistoryOriginalDisplayIds(ids);
}

HistoryDisplayMode HistoryManager::displayMode(const TranscriptItem& item) const {
    return item.hasRewriteVariant() && originalDisplayIds_.count(item.historyId) ? HistoryDisplayMode::original
                                                                                 : HistoryDisplayMode::rewritten;
}

void HistoryManager::startPolling() {
    timer_.reset();
    timer_ = clock_.repeating(pollInterval, [this] { refresh(true, true); });
}

void HistoryManager::stopPolling() { timer_.reset(); }

void HistoryManager::refresh(bool reset, bool preserveLoadedCount) {
    (void)reset; // every read replaces the whole list
    // Guards against re-entry, such as a slot on recentHistoryChanged calling refresh again while
    // this read is still being applied.
    if (isRefreshing_) return;
    isRefreshing_ = true;
    const int count = static_cast<int>(recentHistory_.size());
    // With 40 rows loaded, polling reads 40, so rows already shown are not cut off; with 10
    // loaded, or without preserveLoadedCount, it reads 15.
    const int limit = preserveLoadedCount && count > pageSize ? count : pageSize;
    auto rows = store_.read({limit, historyClearedAt_});
    if (rows) {
        setRecentHistory(std::move(*rows));
        pruneDisplaySelections();
    } else if (!readFailed_) {
        // readFailed_ still holds the previous outcome here, so only the first failure in a run of
        // failures is logged.
        logWarn("HistoryManager: the history database could not be read: " + store_.dbPath());
    }
    // The flag and its signal change only when the read's success differs from the last one.
    if (readFailed_ != !rows) {
        readFailed_ = !rows;
        emit historyReadFailedChanged();
    }
    isRefreshing_ = false;
}

void HistoryManager::clearView() {
    const double now = clock_.wallTime();
    setHistoryClearedAt(now);
    setRecentHistory({});
    setHistoryOriginalDisplayIds({});
    // Saved so the store reads only rows later than this time on the next start too.
    prefs_.save(historyClearedAtKey, now);
}

// Keeps only ids still in the list, so the set never grows with rows that have scrolled off or
// been hidden.
void HistoryManager::pruneDisplaySelections() {
    HistoryIdSet kept;
    for (const auto& row : recentHistory_)
        if (originalDisplayIds_.count(row.historyId)) kept.insert(row.historyId);
    setHistoryOriginalDisplayIds(kept);
}

} // namespace talvora
