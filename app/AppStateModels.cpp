// The model catalogue's cache state, model selection, downloads, deletion and the diagnostics
// checks. The download flow itself comes with the model-download work; here a download request is
// logged and the state it publishes stays idle.

#include "app/AppState.h"
#include "app/AppStateImpl.h"

#include "base/MainThread.h"

#include "core/AppLogger.h"
#include "core/PreferenceKeys.h"
#include "core/PreferencesManager.h"
#include "speech/ModelManager.h"

namespace talvora {

void AppState::refreshModelCacheStatusLocal() {
    ModelCacheMap cache;
    ModelAvailabilityMap availability;
    std::string installed;
    for (const auto& o : modelOptions_) {
        const bool cached = modelManager_->isCached(o.repoId);
        cache[o.key] = cached;
        ModelAvailability a;
        a.localCached = cached;
        a.cachedSizeBytes = cached ? modelManager_->cachedSize(o.repoId) : 0;
        a.cachedSizeLabel = cached ? cachedSizeLabel(a.cachedSizeBytes) : "unknown";
        a.estimatedSizeBytes = o.estimatedSizeBytes;
        a.estimatedSizeLabel = o.estimatedSizeLabel;
        availability[o.key] = a;
        if (cached)
            installed += (installed.empty() ? "" : ",") + o.key;
    }
    logDebug("refreshModelCacheStatusLocal: installed=[" + installed + "] of " + std::to_string(modelOptions_.size()));
    publish(modelLocalCache_, cache, &AppState::modelLocalCacheChanged);
    publish(modelAvailability_, availability, &AppState::modelAvailabilityChanged);
    applyPendingModelSelectionsIfReady();
}

std::optional<DownloadTask> AppState::downloadTask(const std::string& modelKey) const {
    auto repo = resolveRepoId(modelKey);
    for (const auto& t : downloadTasks_) {
        if (t.model == modelKey || (repo && t.model == *repo))
            return t;
    }
    return std::nullopt;
}

void AppState::downloadModel(const std::string& modelKey, bool forceDownload) {
    logInfo("downloadModel: modelKey=" + modelKey + " forceDownload=" + boolText(forceDownload));
    std::weak_ptr<void> alive = life();
    postToMain([this, alive, modelKey, forceDownload] {
        if (alive.lock())
            downloadModelInternal(modelKey, forceDownload);
    });
}

void AppState::downloadModelInternal(const std::string& key, bool forceDownload) {
    auto repo = resolveRepoId(key);
    if (!repo) {
        logError("downloadModelInternal: unknown modelKey=" + key);
        return;
    }
    logInfo("downloadModelInternal: modelKey=" + key + " repoId=" + *repo + " forceDownload=" + boolText(forceDownload));
    if (!forceDownload && modelManager_->isCached(*repo)) {
        logInfo("downloadModelInternal: cache hit for " + key + ", skipping download");
        refreshModelCacheStatusLocal();
        return;
    }
    logWarn("downloadModelInternal: downloads are not available in this build yet");
}

void AppState::setASRModel(const std::string& modelKey) {
    std::weak_ptr<void> alive = life();
    postToMain([this, alive, modelKey] {
        if (alive.lock())
            selectModel(modelKey);
    });
}

void AppState::selectModel(const std::string& key) {
    refreshModelCacheStatusLocal();
    auto it = modelLocalCache_.find(key);
    const bool cached = it != modelLocalCache_.end() && it->second;
    logInfo("selectModel: modelKey=" + key + " cached=" + boolText(cached));
    if (cached) {
        applyModelSelection(key);
        reinitialize();
        return;
    }
    publish(pendingASRModel_, OptionalText(key), &AppState::pendingASRModelChanged);
    showNotification("Model Not Cached", key + " will be applied after download completes.", false);
    downloadModelInternal(key, false);
}

void AppState::applyModelSelection(const std::string& key) {
    publish(asrModel_, key, &AppState::asrModelChanged);
    prefs_->save(prefName(PrefKey::asrModel), key);
    publish(pendingASRModel_, OptionalText(), &AppState::pendingASRModelChanged);
}

void AppState::applyPendingModelSelectionsIfReady() {
    if (!pendingASRModel_)
        return;
    const std::string key = *pendingASRModel_;
    auto it = modelLocalCache_.find(key);
    if (it == modelLocalCache_.end() || !it->second)
        return;
    logInfo("applyPendingModelSelectionsIfReady: applying pending=" + key);
    applyModelSelection(key);
    showNotification("ASR Model Ready", key + " is now active.", false);
    reinitialize();
}

void AppState::deleteModelCache(const std::string& modelKey) {
    std::weak_ptr<void> alive = life();
    postToMain([this, alive, modelKey] {
        if (!alive.lock())
            return;
        if (modelKey == asrModel_) {
            showNotification("Model In Use", "Cannot delete cache for the active ASR model.", true);
            return;
        }
        auto repo = resolveRepoId(modelKey);
        if (!repo)
            return;
        if (auto ec = modelManager_->deleteCache(*repo)) {
            showNotification("Delete Failed", ec.message(), true);
            return;
        }
        refreshModelCacheStatusLocal();
        showNotification("Cache Deleted", modelKey + " cache removed.", false);
    });
}

void AppState::finalizeOnboardingIfNeeded(const std::optional<std::string>& selectedModel) {
    const std::string target = selectedModel.value_or(asrModel_);
    auto cachedKey = [this](const std::string& k) {
        auto it = modelLocalCache_.find(k);
        return it != modelLocalCache_.end() && it->second;
    };
    logInfo("finalizeOnboardingIfNeeded: target=" + target + " cached=" + boolText(cachedKey(target)));
    if (cachedKey(target)) {
        setASRModel(target);
        return;
    }
    for (const auto& o : modelOptions_) {
        if (cachedKey(o.key)) {
            logInfo("finalizeOnboardingIfNeeded: target not cached, using " + o.key);
            setASRModel(o.key);
            return;
        }
    }
}

void AppState::cancelModelDownload(const std::string&) {
    publish(downloadActive_, false, &AppState::downloadActiveChanged);
    publish(downloadTasks_, DownloadTaskList(), &AppState::downloadTasksChanged);
    publish(downloadPhase_, std::string("idle"), &AppState::downloadPhaseChanged);
}

void AppState::checkConfiguredModels(bool) {
    refreshModelCacheStatusLocal();
    auto it = modelLocalCache_.find(asrModel_);
    const bool ok = it != modelLocalCache_.end() && it->second;
    publish(modelCheckStatus_, std::string("configured models: asr=") + (ok ? "ok" : "missing"),
            &AppState::modelCheckStatusChanged);
}

void AppState::checkCatalogAvailability(bool) {
    refreshModelCacheStatusLocal();
    int cached = 0;
    for (const auto& o : modelOptions_) {
        auto it = modelLocalCache_.find(o.key);
        if (it != modelLocalCache_.end() && it->second)
            ++cached;
    }
    publish(modelCheckStatus_,
            "catalog availability: local " + std::to_string(cached) + "/" + std::to_string(modelOptions_.size()),
            &AppState::modelCheckStatusChanged);
}

} // namespace talvora
