#pragma once
// The Models tab's rules, apart from its widgets: the order of the rows, and for one model its
// status text and tint, its usage badges and the entries of its actions menu. Each is derived from
// a snapshot of the controller's state for the model, taken at every refresh.

#include "app/AppState.h"

#include <QString>
#include <QStringList>

#include <optional>
#include <string>
#include <vector>

namespace talvora::settings {

struct ModelRowFacts {
    bool isCurrent = false;  // the key is the controller's model
    bool isPending = false;  // the key is the pending model
    bool anyPending = false; // some model is pending
    std::optional<DownloadTask> download;
    std::optional<ModelAvailability> availability;
    std::optional<bool> localCache;
    // The progress at which the model's download stopped, its partial files kept for a resume.
    std::optional<double> pausedAt;
    // Why the model's files, in place, could not be loaded (the engine's description).
    std::optional<std::string> loadFailure;

    bool isActive() const { return isCurrent && !anyPending; }
    bool isCached() const { return localCache.value_or(false); }
    bool failedToLoad() const { return isCached() && loadFailure.has_value(); }
};

ModelRowFacts modelRowFacts(const AppState& appState, const std::string& key);

// 0 for the current model, 1 for the pending one, 2 for any other.
int modelSortPriority(const std::string& key, const std::string& asrModel, const OptionalText& pending);
struct ModelSplit {
    ModelOptionList active; // the current model, when the catalogue holds it
    ModelOptionList others; // the pending model first, then the rest in catalogue order
};
ModelSplit splitModels(const ModelOptionList& catalogue, const std::string& asrModel, const OptionalText& pending);

// "Downloading 45%", "Paused 45%", "Could not be loaded", "Cached 1.2 GB", "Not Downloaded ~1 GB",
// "Cached", "Not Downloaded" or "Checking".
QString modelStatusText(const ModelRowFacts& facts);
enum class StatusTint { secondary, blue, green, red };
StatusTint modelStatusTint(const ModelRowFacts& facts);
// "Active", "Pending", in this order.
QStringList modelUsageBadges(const ModelRowFacts& facts);

// The notice under the rows for the controller's last failure: a download that gave up ("Download
// failed: …"), or the engine's load of the current model ("<model> could not be loaded: …"). Empty
// while there is none, and while a download waits for a retry (its row shows that).
QString modelFailureNotice(const AppState& appState);

enum class ModelAction { alreadyActive, use, pauseDownload, cancelDownload, download, deleteCache };
// The menu's entries; a divider follows the first. A model whose files failed to load offers
// "Download", which fetches them afresh.
std::vector<ModelAction> modelMenuEntries(const ModelRowFacts& facts);
QString modelActionTitle(ModelAction action);

} // namespace talvora::settings
