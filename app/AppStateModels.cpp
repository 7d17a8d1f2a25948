// The model catalogue's cache state, model selection, the façade of the model downloads (which
// live in speech/ModelDownloads), deletion and the diagnostics checks.

#include "app/AppState.h"
#include "app/AppStateImpl.h"
#include "app/ModelLoadFailure.h"

#include "base/MainThread.h"

#include "core/AppLogger.h"
#include "core/PreferenceKeys.h"
#include "core/PreferencesManager.h"
#include "speech/ASREngine.h"
#include "speech/ModelManager.h"

#include <filesystem>

namespace talvora {

namespace fs = std::filesystem;

// What the downloads ask of the controller: the catalogue, the engine's proving load and the
// published download state.
class AppState::DownloadsHost : public ModelDownloads::Host {
public:
    // Keeps only a reference to the controller; every override below reads or changes the
    // controller's private state through it, so the host must not be used once that controller is
    // gone.
    explicit DownloadsHost(AppState& s) : s_(s) {}

    // Keys come out in modelOptions_ order, the catalogue's fixed order.
    std::vector<std::string> catalogueKeys() const override {
        std::vector<std::string> keys;
        for (const auto& o : s_.modelOptions_) keys.push_back(o.key);
        return keys;
    }
    std::optional<std::string> downloadRepoId(const std::string& key) const override { return s_.resolveRepoId(key); }
    // Linear search of the catalogue; a key it does not hold gives 0 bytes rather than an error.
    std::int64_t estimatedDownloadBytes(const std::string& key) const override {
        for (const auto& o : s_.modelOptions_)
            if (o.key == key) return o.estimatedSizeBytes;
        return 0;
    }
    bool isPermanentDownloadError(const std::exception& error) const override { return isPermanentError(error); }
    bool downloadsShutDown() const override { return s_.shutDown_; }

    // Hands back the controller's own published list by reference, so the downloads can compare a
    // new list against what was last published without a copy.
    const std::vector<DownloadTask>& publishedDownloadTasks() const override { return s_.downloadTasks_; }
    // Each publish override forwards one value to the controller's publish, paired with the
    // changed signal of the field it writes.
    void publishDownloadTasks(const std::vector<DownloadTask>& list) override {
        s_.publish(s_.downloadTasks_, list, &AppState::downloadTasksChanged);
    }
    void publishDownloadActive(bool active) override {
        s_.publish(s_.downloadActive_, active, &AppState::downloadActiveChanged);
    }
    void publishDownloadModel(const std::string& key) override {
        s_.publish(s_.downloadModel_, key, &AppState::downloadModelChanged);
    }
    void publishDownloadPhase(const std::string& phase) override {
        s_.publish(s_.downloadPhase_, phase, &AppState::downloadPhaseChanged);
    }
    void publishDownloadProgress(double progress) override {
        s_.publish(s_.downloadProgress_, progress, &AppState::downloadProgressChanged);
    }
    void publishDownloadError(const std::optional<std::string>& error) override {
        s_.publish(s_.downloadError_, error, &AppState::downloadErrorChanged);
    }

    Future<void> startProvingLoad(const std::string& repo) override {
        // Holds wait while the engine holds a model other than the selected one. A hold in progress
        // keeps its model: the engine installs this one once that hold is delivered.
        s_.engineLoading_->supersede();
        // The loading state and status text are published before the load starts; the future
        // returned is the downloads' to await, and they report the outcome through
        // restoreSelectedModelAfterProving.
        s_.publish(s_.engineState_, EngineState::loading, &AppState::engineStateChanged);
        s_.publish(s_.statusMessage_, std::string("Loading ASR model..."), &AppState::statusMessageChanged);
        return s_.asrEngine_->loadModel(repo);
    }
    void restoreSelectedModelAfterProving(const std::string& provedKey, bool engineHoldsIt) override {
        s_.restoreSelectedModelAfterProving(provedKey, engineHoldsIt);
    }
    // True only when a pending model exists and equals the key; with nothing pending every key
    // gives false.
    bool isPendingModel(const std::string& key) const override {
        return s_.pendingASRModel_ && *s_.pendingASRModel_ == key;
    }
    void refreshModelCache() override { s_.refreshModelCacheStatusLocal(); }
    void showDownloadNotification(const std::string& title, const std::string& body, bool isError) override {
        s_.showNotification(title, body, isError);
    }

private:
    AppState& s_;
};

// The host must exist before the downloads are made, because the downloads are given a reference
// to it through the dereference on the next line.
void AppState::makeModelDownloads() {
    impl_->downloadsHost = std::make_unique<DownloadsHost>(*this);
    impl_->downloads =
        std::make_unique<ModelDownloads>(*impl_->downloadsHost, *modelManager_, clock_, services_.modelHubBase);
}

// Dereferences the downloads directly, so callers rely on makeModelDownloads having run first.
ModelDownloads& AppState::downloads() const { return *impl_->downloads; }

// Walks the catalogue once, asking the model manager whether each repo is cached and how large it
// is, and builds two maps keyed by model key: a plain cached flag and a fuller availability
// record.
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
        // Size is only asked for when cached; an uncached entry gets 0 bytes and the label
        // "unknown".
        a.cachedSizeLabel = cached ? cachedSizeLabel(a.cachedSizeBytes) : "unknown";
        a.estimatedSizeBytes = o.estimatedSizeBytes;
        a.estimatedSizeLabel = o.estimatedSizeLabel;
        availability[o.key] = a;
        // The comma goes only between keys: with keys a and c cached, installed reads "a,c".
        if (cached) installed += (installed.empty() ? "" : ",") + o.key;
    }
    logDebug("refreshModelCacheStatusLocal: installed=[" + installed + "] of " + std::to_string(modelOptions_.size()));
    // The downloads learn the new cache before load failures are dropped and the maps are
    // published.
    downloads().cacheRefreshed(cache);
    // A model whose files are gone is missing now, no longer failed.
    for (const auto& [key, cached] : cache)
        if (!cached) forgetModelLoadFailure(key);
    publish(modelLocalCache_, cache, &AppState::modelLocalCacheChanged);
    publish(modelAvailability_, availability, &AppState::modelAvailabilityChanged);
    // Runs last so it reads the cache just published; when the downloads call refreshModelCache, a
    // pending model whose files are now present becomes the selected one here.
    applyPendingModelSelectionsIfReady();
}

// Both this and pausedDownload read the downloads' listed record for the key; the only difference
// is the boolean passed, true here and false there.
std::optional<DownloadTask> AppState::downloadTask(const std::string& modelKey) const {
    return downloads().listedRecord(modelKey, true);
}

std::optional<DownloadTask> AppState::pausedDownload(const std::string& modelKey) const {
    return downloads().listedRecord(modelKey, false);
}

// The request runs later on the main thread; the weak lifetime token makes it do nothing if the
// controller's life has ended by then.
void AppState::downloadModel(const std::string& modelKey, bool forceDownload) {
    logInfo("downloadModel: modelKey=" + modelKey + " forceDownload=" + boolText(forceDownload));
    std::weak_ptr<void> alive = life();
    postToMain([this, alive, modelKey, forceDownload] {
        if (alive.lock()) downloads().request(modelKey, forceDownload);
    });
}

// Three outcomes: nothing while shut down; adopt the model the engine already holds when it is the
// selected one; otherwise reload the selected model. Example: selected A, proved B, so asrModel_
// differs and initialize reloads A.
void AppState::restoreSelectedModelAfterProving(const std::string& provedKey, bool engineHoldsIt) {
    if (shutDown_) return;
    if (engineHoldsIt) forgetModelLoadFailure(provedKey); // its new files loaded
    if (asrModel_ != provedKey || !engineHoldsIt) {
        logInfo("downloadModelInternal: reloading original asrModel=" + asrModel_);
        initialize(); // its failure is an error state that the eligibility check retries
        return;
    }
    // The engine holds the selected model now.
    engineLoading_->adoptLoaded(*resolveRepoId(provedKey));
}

// Example: key "x" is not running and the catalogue cannot resolve it while downloadModel_ runs,
// so downloadModel_ is stopped; a key the catalogue resolves is always passed through as it is.
void AppState::stopModelDownload(const std::string& key, bool removePartialFiles) {
    // A key the catalogue does not know stands for the download the windows show; a known one
    // never stops another model's download.
    const bool standsForShown =
        !downloads().isRunning(key) && !resolveRepoId(key) && downloads().isRunning(downloadModel_);
    downloads().stop(standsForShown ? downloadModel_ : key, removePartialFiles);
}

void AppState::refuseHoldForMissingModel() {
    // Falls back to the baseline model when the selected key has no repo in the catalogue.
    const std::string key = resolveRepoId(asrModel_) ? asrModel_ : std::string(baselineModelKey);
    showNotification("Model Required", key + " is required for Push-to-Talk.", true);
    overlay_.show(key == baselineModelKey ? "Downloading baseline model..." : "Downloading " + key + "...",
                  talvora::OverlayKind::preview, true, false, std::nullopt);
    // A download is requested only when none is listed for the key, so repeated refused holds do
    // not ask again.
    if (!downloadTask(key)) downloadModel(key, false);
}

// Returns true when the hold was refused; false means no load failure is recorded for the selected
// model and the caller may go on.
bool AppState::refuseHoldForFailedModel() {
    auto failure = modelLoadFailures_.find(asrModel_);
    if (failure == modelLoadFailures_.end()) return false;
    std::string name = asrModel_;
    // Uses the matching entry's display name; with no match the key itself is shown.
    for (const auto& o : modelOptions_)
        if (o.key == asrModel_) name = o.displayName;
    showNotification("Model Could Not Be Loaded",
                     modelLoadFailureSentence(name, failure->second) + " Download it again to replace its files.",
                     true);
    overlay_.show("Model could not be loaded", talvora::OverlayKind::error, true, false, std::nullopt);
    return true;
}

// Copies, erases and publishes the whole map so the change goes through publish and its signal; a
// key not in the map publishes nothing.
void AppState::forgetModelLoadFailure(const std::string& key) {
    if (!modelLoadFailures_.count(key)) return;
    ModelLoadFailureMap failures = modelLoadFailures_;
    failures.erase(key);
    publish(modelLoadFailures_, failures, &AppState::modelLoadFailuresChanged);
}

// Deferred to the main thread with the same lifetime check as downloadModel.
void AppState::setASRModel(const std::string& modelKey) {
    std::weak_ptr<void> alive = life();
    postToMain([this, alive, modelKey] {
        if (alive.lock()) selectModel(modelKey);
    });
}

// The cache is refreshed first so the choice reflects the disk now. A cached model is applied and
// the engine reinitialised; otherwise it becomes pending and is downloaded, and
// applyPendingModelSelectionsIfReady applies it once the cache shows it.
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
    downloads().request(key, false);
}

// Publishes the model, saves it to the preferences, then clears any pending model, which this
// selection replaces.
void AppState::applyModelSelection(const std::string& key) {
    publish(asrModel_, key, &AppState::asrModelChanged);
    prefs_->save(prefName(PrefKey::asrModel), key);
    publish(pendingASRModel_, OptionalText(), &AppState::pendingASRModelChanged);
}

// Does nothing until the pending model shows as cached; it stays pending across refreshes until
// then.
void AppState::applyPendingModelSelectionsIfReady() {
    if (!pendingASRModel_) return;
    const std::string key = *pendingASRModel_;
    auto it = modelLocalCache_.find(key);
    if (it == modelLocalCache_.end() || !it->second) return;
    logInfo("applyPendingModelSelectionsIfReady: applying pending=" + key);
    applyModelSelection(key);
    showNotification("ASR Model Ready", key + " is now active.", false);
    reinitialize();
}

namespace {

// Joins paths with ", ", e.g. two paths give "p1, p2" and none gives an empty string.
std::string pathList(const std::vector<fs::path>& paths) {
    std::string text;
    for (const auto& p : paths) text += (text.empty() ? "" : ", ") + p.string();
    return text;
}

} // namespace

// Runs on the main thread; done may be empty, so every report goes through tell. A null note means
// the cache was fully removed, any text is the reason shown to the user.
void AppState::deleteModelCache(const std::string& modelKey,
                                std::function<void(const std::optional<std::string>&)> done) {
    std::weak_ptr<void> alive = life();
    postToMain([this, alive, modelKey, done = std::move(done)] {
        if (!alive.lock()) return;
        auto tell = [&done](const std::optional<std::string>& note) {
            if (done) done(note);
        };
        if (modelKey == asrModel_) {
            showNotification("Model In Use", "Cannot delete cache for the active ASR model.", true);
            tell("Cannot delete cache for the active ASR model.");
            return;
        }
        auto repo = resolveRepoId(modelKey);
        // A key the catalogue cannot resolve returns here without calling done.
        if (!repo) return;
        const ModelManager::Deletion deletion = modelManager_->deleteCache(*repo);
        // The cache is refreshed only when files were removed or an error occurred, since
        // otherwise the disk is unchanged.
        if (!deletion.removed.empty() || deletion.error) refreshModelCacheStatusLocal();
        if (deletion.error) {
            showNotification("Delete Failed", deletion.error.message(), true);
            tell("The model's files could not be deleted: " + deletion.error.message());
            return;
        }
        const std::string left = pathList(deletion.left);
        // Example: nothing removed and left holding "/p" gives "kept by other tools in /p".
        if (deletion.removed.empty() && !deletion.left.empty()) {
            // Only other tools' copies: what is there was not downloaded by us.
            const std::string why = modelKey + " is kept by other tools in " + left +
                                    "; only the files Talvora downloaded itself are deleted here.";
            showNotification("Cache Not Deleted", why, true);
            tell(why);
            return;
        }
        if (!deletion.left.empty()) {
            showNotification("Cache Deleted", modelKey + " cache removed. Left in place, kept by other tools: " + left,
                             false);
            tell("Talvora's copy was deleted; the copy other tools keep in " + left + " was left in place.");
            return;
        }
        showNotification("Cache Deleted", modelKey + " cache removed.", false);
        tell(std::nullopt);
    });
}

// The target is the given model or else the selected one; if it is not cached, the first cached
// entry in catalogue order is chosen, and with none cached nothing is selected.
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

void AppState::cancelModelDownload(const std::string& modelKey) { stopModelDownload(modelKey, true); }

void AppState::pauseModelDownload(const std::string& modelKey) { stopModelDownload(modelKey, false); }

// Publishes "configured models: asr=ok" when the selected model is cached after a fresh refresh,
// "asr=missing" otherwise.
void AppState::checkConfiguredModels(bool) {
    refreshModelCacheStatusLocal();
    auto it = modelLocalCache_.find(asrModel_);
    const bool ok = it != modelLocalCache_.end() && it->second;
    publish(modelCheckStatus_, std::string("configured models: asr=") + (ok ? "ok" : "missing"),
            &AppState::modelCheckStatusChanged);
}

// Counts cached catalogue entries after a refresh: two of five cached gives "catalog availability:
// local 2/5".
void AppState::checkCatalogAvailability(bool) {
    refreshModelCacheStatusLocal();
    int cached = 0;
    for (const auto& o : modelOptions_) {
        auto it = modelLocalCache_.find(o.key);
        if (it != modelLocalCache_.end() && it->second) ++cached;
    }
    publish(modelCheckStatus_,
            "catalog availability: local " + std::to_string(cached) + "/" + std::to_string(modelOptions_.size()),
            &AppState::modelCheckStatusChanged);
}

} // namespace talvora
