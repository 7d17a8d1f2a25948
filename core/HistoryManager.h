#pragma once
// The observable list of recent transcripts the menu-bar window shows: the newest page of the
// history store, later than the last clearing of the list, re-read every 2.5 s and after each new
// row; plus the set of rows the user switched to their original text (kept by database id).

#include "base/Clock.h"
#include "core/LocalHistoryStore.h"
#include "core/PreferenceKeys.h"
#include "core/TranscriptItem.h"

#include <QObject>
#include <QVariant>

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <vector>

namespace talvora {

class PreferencesManager;

using TranscriptList = std::vector<TranscriptItem>;
using HistoryIdSet = std::set<std::int64_t>;

class HistoryManager : public QObject {
    Q_OBJECT
    Q_PROPERTY(talvora::TranscriptList recentHistory READ recentHistory NOTIFY recentHistoryChanged)
    Q_PROPERTY(QVariant historyClearedAt READ historyClearedAtValue NOTIFY historyClearedAtChanged)
    Q_PROPERTY(talvora::HistoryIdSet historyOriginalDisplayIds READ historyOriginalDisplayIds WRITE
                   setHistoryOriginalDisplayIds NOTIFY historyOriginalDisplayIdsChanged)
    Q_PROPERTY(bool historyReadFailed READ historyReadFailed NOTIFY historyReadFailedChanged)

public:
    static constexpr const char* historyClearedAtKey = prefName(PrefKey::historyClearedAt);
    static constexpr int pageSize = 15;
    static constexpr double pollInterval = 2.5;

    // Restores the stored clearing time when it is above 0 (and finite); reads nothing yet.
    HistoryManager(LocalHistoryStore& store, PreferencesManager& prefs, Clock& clock = Clock::system(),
                   QObject* parent = nullptr);
    ~HistoryManager() override;

    const TranscriptList& recentHistory() const { return recentHistory_; }
    std::optional<double> historyClearedAt() const { return historyClearedAt_; }
    QVariant historyClearedAtValue() const;
    const HistoryIdSet& historyOriginalDisplayIds() const { return originalDisplayIds_; }
    // The last read of the database failed: the list keeps what it showed before (nothing, at
    // first) and is not to be taken for an empty history.
    bool historyReadFailed() const { return readFailed_; }

    void setHistoryOriginalDisplayIds(const HistoryIdSet& ids);
    // The window's toggle of one row.
    void setShowsOriginal(std::int64_t historyId, bool original);
    // The display mode of a row: original only when it has a rewrite variant and is toggled.
    HistoryDisplayMode displayMode(const TranscriptItem& item) const;

    // Every 2.5 s from now (the first read comes after one interval).
    void startPolling();
    void stopPolling();
    bool isPolling() const { return static_cast<bool>(timer_); }

    // Re-reads the newest page and replaces the list. With preserveLoadedCount (the polling) a
    // longer list keeps its length. A read that fails leaves the list as it was.
    void refresh(bool reset = true, bool preserveLoadedCount = false);
    // Hides every row listed so far; the rows stay in the database.
    void clearView();

signals:
    void recentHistoryChanged();
    void historyClearedAtChanged();
    void historyOriginalDisplayIdsChanged();
    void historyReadFailedChanged();

private:
    void setRecentHistory(TranscriptList rows);
    void setHistoryClearedAt(std::optional<double> value);
    void pruneDisplaySelections();

    LocalHistoryStore& store_;
    PreferencesManager& prefs_;
    Clock& clock_;
    TranscriptList recentHistory_;
    std::optional<double> historyClearedAt_;
    HistoryIdSet originalDisplayIds_;
    std::unique_ptr<Timer> timer_;
    bool isRefreshing_ = false;
    bool readFailed_ = false;
};

} // namespace talvora

Q_DECLARE_METATYPE(talvora::TranscriptList)
Q_DECLARE_METATYPE(talvora::HistoryIdSet)
