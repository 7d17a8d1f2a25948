/*
 * Widget-free rules that turn AppState into what a model row shows. modelRowFacts takes a per-key
 * snapshot; the status text, tint, badges and menu entries each read only that snapshot, so they
 * can be computed without any widget. splitModels and modelSortPriority order the catalogue.
 * modelFailureNotice builds the tab-wide error line from the controller's download error, engine
 * state and connection error.
 */
#include "ui/settings/ModelRowRules.h"

#include "app/ModelLoadFailure.h"
#include "ui/widgets/ProgressFraction.h"

#include <algorithm>
#include <cmath>
#include <map>

namespace talvora::settings {

namespace {

// Truncates rather than rounds. A shown fraction of 0.456 gives 45, and 0.999 gives 99, so the
// text reaches 100 only when the fraction does.
int wholePercent(double progress) { return static_cast<int>(std::trunc(ui::shownFraction(progress) * 100)); }

} // namespace

ModelRowFacts modelRowFacts(const AppState& appState, const std::string& key) {
    ModelRowFacts f;
    // isCurrent and isPending can differ from isActive. A row is current but not active while some
    // other model is pending.
    f.isCurrent = appState.asrModel() == key;
    const OptionalText pending = appState.pendingASRModel();
    f.anyPending = pending.has_value();
    f.isPending = pending && *pending == key;
    f.download = appState.downloadTask(key);
    // A paused entry contributes only its progress. Each lookup below leaves its field empty when
    // the key is missing from the map.
    if (auto paused = appState.pausedDownload(key)) f.pausedAt = paused->progress;
    // Held by value, so find and end come from the same map object.
    const auto availability = appState.modelAvailability();
    if (auto it = availability.find(key); it != availability.end()) f.availability = it->second;
    const auto cache = appState.modelLocalCache();
    if (auto it = cache.find(key); it != cache.end()) f.localCache = it->second;
    const auto failures = appState.modelLoadFailures();
    if (auto it = failures.find(key); it != failures.end()) f.loadFailure = it->second;
    return f;
}

// When the current and the pending key are the same, the first test wins and the result is 0.
int modelSortPriority(const std::string& key, const std::string& asrModel, const OptionalText& pending) {
    if (key == asrModel) return 0;
    if (pending && *pending == key) return 1;
    return 2;
}

// Example: catalogue [a, b, c, d] with current c and pending b sorts to [c, b, a, d]. Then c goes
// to active and [b, a, d] go to others. If the current key is not in the catalogue, active stays
// empty.
ModelSplit splitModels(const ModelOptionList& catalogue, const std::string& asrModel, const OptionalText& pending) {
    ModelOptionList sorted = catalogue;
    // A stable sort keeps the catalogue order among equal priorities.
    std::stable_sort(sorted.begin(), sorted.end(), [&](const ASRModelOption& a, const ASRModelOption& b) {
        return modelSortPriority(a.key, asrModel, pending) < modelSortPriority(b.key, asrModel, pending);
    });
    ModelSplit split;
    for (auto& o : sorted)
        (modelSortPriority(o.key, asrModel, pending) == 0 ? split.active : split.others).push_back(std::move(o));
    return split;
}

// The order of the tests sets precedence: a live download, then a paused one, then a load failure,
// then the availability report, then the plain cache flag. A paused download of a model that is
// now cached falls through to the cached text.
QString modelStatusText(const ModelRowFacts& f) {
    if (f.download) return QStringLiteral("Downloading %1%").arg(wholePercent(f.download->progress));
    if (f.pausedAt && !f.isCached()) return QStringLiteral("Paused %1%").arg(wholePercent(*f.pausedAt));
    if (f.failedToLoad()) return QStringLiteral("Could not be loaded");
    if (f.availability) {
        if (f.availability->localCached)
            return QStringLiteral("Cached ") + QString::fromStdString(f.availability->cachedSizeLabel);
        return QStringLiteral("Not Downloaded ") + QString::fromStdString(f.availability->estimatedSizeLabel);
    }
    // Without an availability report, the cache flag alone decides. With neither, the cache state
    // is not yet known, so the text is "Checking".
    if (f.localCache) return *f.localCache ? QStringLiteral("Cached") : QStringLiteral("Not Downloaded");
    return QStringLiteral("Checking");
}

// Blue only while downloading. A paused download is secondary unless its files are cached, and
// then it is green.
StatusTint modelStatusTint(const ModelRowFacts& f) {
    if (f.download) return StatusTint::blue;
    if (f.failedToLoad()) return StatusTint::red;
    return f.isCached() ? StatusTint::green : StatusTint::secondary;
}

QStringList modelUsageBadges(const ModelRowFacts& f) {
    QStringList badges;
    if (f.isCurrent) badges << QStringLiteral("Active");
    if (f.isPending) badges << QStringLiteral("Pending");
    return badges;
}

QString modelFailureNotice(const AppState& appState) {
    const OptionalText error = appState.downloadError();
    // No error, or an empty error string, gives no notice.
    if (!error || error->empty()) return {};
    const QString description = QString::fromStdString(*error);
    // The engine's load failure is also its connection error; a download's never is.
    if (appState.engineState() == EngineState::error && appState.connectionError() == error) {
        // Falls back to the raw key when the catalogue has no entry for the current model.
        std::string name = appState.asrModel();
        for (const auto& o : appState.modelOptions())
            if (o.key == appState.asrModel()) name = o.displayName;
        const auto failures = appState.modelLoadFailures();
        // Files that will not load as they stand: what failed, and how to replace them.
        if (failures.count(appState.asrModel()))
            return QString::fromStdString(modelLoadFailureSentence(name, *error)) +
                   QStringLiteral(" Choose Download in its menu to fetch it again. (") + description +
                   QStringLiteral(")");
        return QString::fromStdString(name) + QStringLiteral(" could not be loaded: ") + description;
    }
    if (appState.downloadActive()) return {};
    return QStringLiteral("Download failed: ") + description;
}

// The first entry is always alreadyActive or use. Examples: a current, active, cached model that
// loaded gives [alreadyActive]; a cached model that is not current gives [use, deleteCache]; an
// uncached model with a paused download gives [use, download, cancelDownload].
std::vector<ModelAction> modelMenuEntries(const ModelRowFacts& f) {
    std::vector<ModelAction> entries{f.isActive() ? ModelAction::alreadyActive : ModelAction::use};
    if (f.download) {
        entries.push_back(ModelAction::pauseDownload);
        entries.push_back(ModelAction::cancelDownload);
    } else if (!f.isCached()) {
        entries.push_back(ModelAction::download);
        // Partial files of a paused download can be thrown away.
        if (f.pausedAt) entries.push_back(ModelAction::cancelDownload);
    } else {
        // Files that failed to load are fetched again in place of the ones there.
        if (f.failedToLoad()) entries.push_back(ModelAction::download);
        // The current model's files are never offered for deletion, even while another model is
        // pending.
        if (!f.isCurrent) entries.push_back(ModelAction::deleteCache);
    }
    return entries;
}

// Each enumerator returns inside the switch; the empty return after it is reached only by a value
// outside the enum.
QString modelActionTitle(ModelAction action) {
    switch (action) {
    case ModelAction::alreadyActive: return QStringLiteral("Already Active Model");
    case ModelAction::use: return QStringLiteral("Use This Model");
    case ModelAction::pauseDownload: return QStringLiteral("Pause Download");
    case ModelAction::cancelDownload: return QStringLiteral("Cancel Download");
    case ModelAction::download: return QStringLiteral("Download");
    case ModelAction::deleteCache: return QStringLiteral("Delete Cache");
    }
    return {};
}

} // namespace talvora::settings
