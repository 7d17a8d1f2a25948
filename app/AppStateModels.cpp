// The model catalogue's cache state, model selection, downloads (one per model at a time, with
// progress, retries, pause and cancel; each listed with a progress record of its own, so downloads
// of two models run side by side), deletion and the diagnostics checks.
//
// A download fetches the files, loads the model once to prove it, and only then counts it as
// installed. A forced re-download fetches into a separate folder and replaces the installed copy
// only when the new one has loaded, so a failed download never leaves the user without a model.

#include "app/AppState.h"
#include "app/AppStateImpl.h"

#include "base/Clock.h"
#include "base/FutureContinuation.h"
#include "base/MainThread.h"

#include "core/AppLogger.h"
#include "core/PreferenceKeys.h"
#include "core/PreferencesManager.h"
#include "speech/ASREngine.h"
#include "speech/ModelDownloader.h"
#include "speech/ModelHubClient.h"
#include "speech/ModelManager.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <future>
#include <thread>

namespace talvora {

namespace fs = std::filesystem;

namespace {

constexpr int maxDownloadRetries = 3;
constexpr double downloadPollSeconds = 0.3;
constexpr double transferShare = 0.9;
constexpr double byteRatioCap = 0.99;

DownloadTask record(const std::string& key, const std::string& phase, double progress, double downloaded, double total,
                    const std::string& desc, double now) {
    DownloadTask t;
    t.model = key;
    t.phase = phase;
    t.source = "native";
    t.progress = progress;
    t.downloaded = downloaded;
    t.total = total;
    t.desc = desc;
    t.active = true;
    t.updatedAt = now;
    return t;
}

std::string megabytes(double written, double total) {
    char buf[96];
    std::snprintf(buf, sizeof buf, "Downloading… %.0f / %.0f MB", written / 1048576.0, total / 1048576.0);
    return buf;
}

} // namespace

DownloadTask downloadPollRecord(const std::string& key, double written, double total, double now) {
    if (total < 1) return record(key, "downloading", 0, written, total, "Preparing download…", now);
    return record(key, "downloading", std::min(written / total, byteRatioCap) * transferShare, written, total,
                  megabytes(written, total), now);
}

namespace {

fs::path stagingFolder(const fs::path& modelFolder) { return modelFolder.string() + ".download"; }
fs::path replacedFolder(const fs::path& modelFolder) { return modelFolder.string() + ".replaced"; }

std::string describe(std::exception_ptr p) {
    try {
        std::rethrow_exception(p);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

} // namespace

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
        if (cached) installed += (installed.empty() ? "" : ",") + o.key;
    }
    logDebug("refreshModelCacheStatusLocal: installed=[" + installed + "] of " + std::to_string(modelOptions_.size()));
    // A paused download is listed until its model is installed; the first refresh lists those an
    // earlier run left (their partial files resume like any paused download's).
    const bool lookForPaused = !impl_->pausedDownloadsFound;
    impl_->pausedDownloadsFound = true;
    for (const auto& o : modelOptions_) {
        if (cache[o.key]) {
            if (pausedDownload(o.key)) endDownloadRecord(o.key);
        } else if (lookForPaused && !downloadTask(o.key) && !impl_->downloads.count(o.key)) {
            if (auto paused = pausedRecordFromDisk(o.key)) publishDownloadRecord(*paused);
        }
    }
    publish(modelLocalCache_, cache, &AppState::modelLocalCacheChanged);
    publish(modelAvailability_, availability, &AppState::modelAvailabilityChanged);
    applyPendingModelSelectionsIfReady();
}

namespace {

std::optional<DownloadTask> listedDownload(const DownloadTaskList& list, const std::string& key,
                                           const std::optional<std::string>& repo, bool active) {
    for (const auto& t : list) {
        if (t.active == active && (t.model == key || (repo && t.model == *repo))) return t;
    }
    return std::nullopt;
}

} // namespace

std::optional<DownloadTask> AppState::downloadTask(const std::string& modelKey) const {
    return listedDownload(downloadTasks_, modelKey, resolveRepoId(modelKey), true);
}

std::optional<DownloadTask> AppState::pausedDownload(const std::string& modelKey) const {
    return listedDownload(downloadTasks_, modelKey, resolveRepoId(modelKey), false);
}

std::optional<DownloadTask> AppState::pausedRecordFromDisk(const std::string& key) const {
    auto repo = resolveRepoId(key);
    auto folder = repo ? modelManager_->downloadFolder(*repo) : std::nullopt;
    auto partial = folder ? ModelDownloader::partialDownload(*folder) : std::nullopt;
    if (!partial) return std::nullopt;
    double total = 0;
    if (partial->expectedBytes) {
        total = static_cast<double>(*partial->expectedBytes);
    } else {
        for (const auto& o : modelOptions_)
            if (o.key == key) total = static_cast<double>(o.estimatedSizeBytes);
    }
    // At the share of the progress it would show on resuming.
    DownloadTask t = downloadPollRecord(key, static_cast<double>(partial->bytes), total, clock_.wallTime());
    t.phase = "paused";
    t.desc = "Paused";
    t.active = false;
    return t;
}

void AppState::downloadModel(const std::string& modelKey, bool forceDownload) {
    logInfo("downloadModel: modelKey=" + modelKey + " forceDownload=" + boolText(forceDownload));
    std::weak_ptr<void> alive = life();
    postToMain([this, alive, modelKey, forceDownload] {
        if (alive.lock()) downloadModelInternal(modelKey, forceDownload);
    });
}

void AppState::downloadModelInternal(const std::string& key, bool forceDownload) {
    auto repo = resolveRepoId(key);
    if (!repo) {
        logError("downloadModelInternal: unknown modelKey=" + key);
        return;
    }
    if (shutDown_) return;
    logInfo("downloadModelInternal: modelKey=" + key + " repoId=" + *repo +
            " forceDownload=" + boolText(forceDownload));
    if (auto it = impl_->downloads.find(key); it != impl_->downloads.end()) {
        auto& running = it->second;
        if (running->stop == ModelDownloadJob::Stop::none) {
            logInfo("downloadModelInternal: download of " + key + " already running, joining it");
            return;
        }
        logInfo("downloadModelInternal: download of " + key + " is stopping, starting again once it has ended");
        running->requestedAgain = forceDownload || running->requestedAgain.value_or(false);
        return;
    }
    auto folder = modelManager_->downloadFolder(*repo);
    if (!folder) {
        logError("downloadModelInternal: no download folder for " + *repo);
        return;
    }
    if (forceDownload) {
        logInfo("downloadModelInternal: force re-download of " + *repo + " into a separate folder");
    } else if (modelManager_->isCached(*repo)) {
        logInfo("downloadModelInternal: cache hit for " + key + ", skipping download");
        refreshModelCacheStatusLocal();
        return;
    }

    auto job = std::make_shared<ModelDownloadJob>();
    job->key = key;
    job->repo = *repo;
    job->force = forceDownload;
    job->destination = forceDownload ? stagingFolder(*folder) : *folder;
    impl_->downloads[key] = job;

    publish(downloadActive_, true, &AppState::downloadActiveChanged);
    publish(downloadModel_, key, &AppState::downloadModelChanged);
    publish(downloadPhase_, std::string("downloading"), &AppState::downloadPhaseChanged);
    publish(downloadProgress_, 0.0, &AppState::downloadProgressChanged);
    publish(downloadError_, OptionalText(), &AppState::downloadErrorChanged);
    publishDownloadRecord(record(key, "downloading", 0, 0, 0, "Downloading " + key + "...", clock_.wallTime()));
    runDownloadAttempt(job);
}

void AppState::runDownloadAttempt(std::shared_ptr<ModelDownloadJob> job) {
    job->retryWait.reset();
    if (job->attempt > 0) publish(downloadError_, OptionalText(), &AppState::downloadErrorChanged);
    logInfo("downloadModelInternal: downloading model files " + job->key + " (attempt " + std::to_string(job->attempt) +
            ")");
    std::error_code ec;
    fs::create_directories(job->destination, ec);

    const QUrl base = services_.modelHubBase.isValid() ? services_.modelHubBase : ModelHubClient::defaultBase();
    auto downloader = std::make_shared<ModelDownloader>(base);
    job->downloader = downloader;
    std::weak_ptr<ModelDownloadJob> weakJob = job;
    job->poller = clock_.repeating(downloadPollSeconds, [this, weakJob, downloader] {
        auto j = weakJob.lock();
        if (!j || j->stop != ModelDownloadJob::Stop::none || j->loading || j->downloader != downloader) return;
        const double total = static_cast<double>(downloader->totalExpectedBytes());
        const double written = static_cast<double>(downloader->bytesWritten());
        const DownloadTask t = downloadPollRecord(j->key, written, total, clock_.wallTime());
        publish(downloadProgress_, t.progress, &AppState::downloadProgressChanged);
        publishDownloadRecord(t);
    });

    // The transfer has a thread of its own, which hands its end to the main thread as it finishes.
    Promise<void> transferred;
    auto transfer = transferred.get_future();
    std::thread([downloader, repo = job->repo, dest = job->destination,
                 transferred = std::move(transferred)]() mutable {
        auto download = [&] { downloader->download(repo, dest); };
        transferred.fulfil(download);
    }).detach();
    continueOnMain(std::move(transfer), life(), [this, job](std::future<void>& f) {
        std::exception_ptr failure;
        try {
            f.get();
        } catch (...) {
            failure = std::current_exception();
        }
        downloadTransferEnded(job, failure);
    });
}

void AppState::downloadTransferEnded(std::shared_ptr<ModelDownloadJob> job, std::exception_ptr failure) {
    job->poller.reset();
    job->downloader.reset();
    if (job->stop != ModelDownloadJob::Stop::none || shutDown_) {
        downloadStopped(job);
        return;
    }
    if (failure) {
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception& e) {
            downloadAttemptFailed(job, e);
        } catch (...) {
            downloadAttemptFailed(job, std::runtime_error("unknown error"));
        }
        return;
    }
    logInfo("downloadModelInternal: files downloaded for " + job->key);
    job->loading = true;
    publish(downloadProgress_, transferShare, &AppState::downloadProgressChanged);
    publishDownloadRecord(
        record(job->key, "loading", transferShare, 0, 0, "Loading model into memory…", clock_.wallTime()));

    const fs::path folder = *modelManager_->downloadFolder(job->repo);
    if (job->force) {
        // The new copy takes the model's place; the old one waits aside until the new one has loaded.
        std::error_code ec;
        fs::remove_all(replacedFolder(folder), ec);
        if (fs::exists(folder, ec)) fs::rename(folder, replacedFolder(folder), ec);
        if (!ec) fs::rename(job->destination, folder, ec);
        if (ec) {
            if (!fs::exists(folder) && fs::exists(replacedFolder(folder)))
                fs::rename(replacedFolder(folder), folder, ec);
            job->loading = false;
            downloadAttemptFailed(job, std::runtime_error("Cannot replace the model folder: " + ec.message()));
            return;
        }
        job->swappedIn = true;
    }
    // The loader reads only complete copies: mark it for the proving load, and take the mark back
    // if the load fails.
    modelManager_->markDownloadComplete(job->repo);
    impl_->provingQueue.push_back(job);
    startNextProvingLoad();
}

void AppState::startNextProvingLoad() {
    // One proving load at a time, so that two downloads never supersede each other's load.
    if (impl_->provingJob || shutDown_ || impl_->provingQueue.empty()) return;
    auto job = impl_->provingQueue.front();
    impl_->provingQueue.pop_front();
    impl_->provingJob = job;
    // Holds wait while the engine holds a model other than the selected one. A hold in progress
    // keeps its model: the engine installs this one once that hold is delivered.
    ++loadGeneration_;
    impl_->retryTimers.clear();
    job->engineDisplaced = true;
    publish(engineState_, EngineState::loading, &AppState::engineStateChanged);
    publish(statusMessage_, std::string("Loading ASR model..."), &AppState::statusMessageChanged);
    continueOnMain(asrEngine_->loadModel(job->repo), life(), [this, job](std::future<void>& f) {
        std::exception_ptr failure;
        bool superseded = false;
        try {
            f.get();
        } catch (const ASRError& e) {
            superseded = e.kind() == ASRError::Kind::loadCancelled;
            failure = std::current_exception();
        } catch (...) {
            failure = std::current_exception();
        }
        if (impl_->provingJob == job) impl_->provingJob.reset();
        if (superseded && job->stop == ModelDownloadJob::Stop::none && !shutDown_) {
            // A reload of the selected model came in between: nothing is wrong with the files,
            // which are proven once the engine is free again.
            logInfo("downloadModelInternal: proving load of " + job->key + " superseded, proving it again");
            impl_->provingQueue.push_front(job);
        } else {
            downloadLoadEnded(job, failure);
        }
        startNextProvingLoad();
    });
}

void AppState::downloadLoadEnded(std::shared_ptr<ModelDownloadJob> job, std::exception_ptr failure) {
    job->loading = false;
    const fs::path folder = *modelManager_->downloadFolder(job->repo);
    const bool stopped = job->stop != ModelDownloadJob::Stop::none || shutDown_;
    if (failure || stopped) {
        std::error_code ec;
        fs::remove(folder / ModelManager::markerName, ec);
        if (job->swappedIn) {
            // Back to where it was: the new files to their own folder, the old copy in place.
            fs::rename(folder, job->destination, ec);
            if (fs::exists(replacedFolder(folder), ec)) fs::rename(replacedFolder(folder), folder, ec);
            job->swappedIn = false;
        }
        if (stopped) {
            downloadStopped(job);
            return;
        }
        refreshModelCacheStatusLocal(); // the model counts as installed no longer
        restoreSelectedModelAfterProving(job->key, false);
        job->engineDisplaced = false;
        const std::string d = describe(failure);
        downloadAttemptFailed(job, std::runtime_error(d));
        return;
    }
    if (job->swappedIn) {
        std::error_code ec;
        fs::remove_all(replacedFolder(folder), ec);
    }
    logInfo("downloadModelInternal: model " + job->key + " loaded successfully");
    endDownloadRecord(job->key);
    publish(downloadError_, OptionalText(), &AppState::downloadErrorChanged);
    publish(downloadProgress_, 1.0, &AppState::downloadProgressChanged);
    const bool pendingHere = pendingASRModel_ && *pendingASRModel_ == job->key;
    impl_->downloads.erase(job->key);
    refreshModelCacheStatusLocal(); // applies a pending choice of this model (and restarts the engine)
    showNotification("Model Ready", job->key + " loaded.", false);
    if (!pendingHere) restoreSelectedModelAfterProving(job->key, true);
    downloadJobEnded(job);
}

void AppState::restoreSelectedModelAfterProving(const std::string& provedKey, bool engineHoldsIt) {
    if (shutDown_) return;
    if (asrModel_ != provedKey || !engineHoldsIt) {
        logInfo("downloadModelInternal: reloading original asrModel=" + asrModel_);
        initialize(); // its failure is an error state that the eligibility check retries
        return;
    }
    // The engine holds the selected model now.
    const unsigned long long generation = ++loadGeneration_;
    loadSucceeded(generation, *resolveRepoId(provedKey));
}

void AppState::downloadAttemptFailed(std::shared_ptr<ModelDownloadJob> job, const std::exception& error) {
    const std::string d = error.what();
    logError("downloadModelInternal: attempt " + std::to_string(job->attempt) + " failed for " + job->key + ": " + d);
    if (job->engineDisplaced) {
        restoreSelectedModelAfterProving(job->key, false);
        job->engineDisplaced = false;
    }
    if (isPermanentError(error)) {
        logError("downloadModelInternal: permanent error, skipping retries for " + job->key);
        downloadGaveUp(job, d);
        return;
    }
    if (job->attempt >= maxDownloadRetries) {
        downloadGaveUp(job, d);
        return;
    }
    job->attempt += 1;
    const int n = job->attempt;
    const int delay = 1 << n;
    logInfo("downloadModelInternal: retry " + std::to_string(n) + "/" + std::to_string(maxDownloadRetries) + " after " +
            std::to_string(delay) + "s delay for " + job->key);
    publish(downloadError_, OptionalText("Retry " + std::to_string(n) + "/3..."), &AppState::downloadErrorChanged);
    publishDownloadRecord(record(job->key, "retrying", 0, 0, 0,
                                 "Retry " + std::to_string(n) + "/3 \u2014 waiting " + std::to_string(delay) + "s...",
                                 clock_.wallTime()));
    std::weak_ptr<void> alive = life();
    std::weak_ptr<ModelDownloadJob> weakJob = job;
    job->retryWait = clock_.singleShot(delay, [this, alive, weakJob] {
        auto j = weakJob.lock();
        if (!alive.lock() || !j || shutDown_ || j->stop != ModelDownloadJob::Stop::none) return;
        runDownloadAttempt(j);
    });
}

void AppState::downloadGaveUp(std::shared_ptr<ModelDownloadJob> job, const std::string& description) {
    impl_->downloads.erase(job->key);
    endDownloadRecord(job->key);
    publish(downloadError_, OptionalText(description), &AppState::downloadErrorChanged);
    logError("downloadModelInternal: exhausted retries for " + job->key + ", error=" + description);
    showNotification("Download Failed", description, true);
    downloadJobEnded(job);
}

void AppState::downloadStopped(std::shared_ptr<ModelDownloadJob> job) {
    job->poller.reset();
    job->retryWait.reset();
    std::error_code ec;
    if (job->stop == ModelDownloadJob::Stop::cancel) {
        fs::remove_all(job->destination, ec);
        logInfo("downloadModelInternal: download of " + job->key + " cancelled, partial files removed");
    } else {
        logInfo("downloadModelInternal: download of " + job->key + " paused, partial files kept");
        // What the stopped transfer wrote last is on disk now.
        if (!job->force && !shutDown_) {
            if (auto paused = pausedRecordFromDisk(job->key)) publishDownloadRecord(*paused);
        }
    }
    if (job->engineDisplaced) {
        restoreSelectedModelAfterProving(job->key, false);
        job->engineDisplaced = false;
    }
    impl_->downloads.erase(job->key);
    if (!shutDown_) refreshModelCacheStatusLocal();
    downloadJobEnded(job);
}

void AppState::downloadJobEnded(std::shared_ptr<ModelDownloadJob> job) {
    if (job->requestedAgain && !shutDown_) {
        const bool force = *job->requestedAgain;
        job->requestedAgain.reset();
        downloadModelInternal(job->key, force);
    }
}

void AppState::publishDownloadRecord(const DownloadTask& t) {
    DownloadTaskList list = downloadTasks_;
    auto it = std::find_if(list.begin(), list.end(), [&](const DownloadTask& d) { return d.model == t.model; });
    if (it != list.end())
        *it = t;
    else
        list.push_back(t);
    publish(downloadTasks_, list, &AppState::downloadTasksChanged);
}

void AppState::endDownloadRecord(const std::string& key) {
    DownloadTaskList list = downloadTasks_;
    std::erase_if(list, [&](const DownloadTask& d) { return d.model == key; });
    const bool running = std::any_of(list.begin(), list.end(), [](const DownloadTask& d) { return d.active; });
    if (!running) publish(downloadActive_, false, &AppState::downloadActiveChanged);
    publish(downloadTasks_, list, &AppState::downloadTasksChanged);
    if (!running) publish(downloadPhase_, std::string("idle"), &AppState::downloadPhaseChanged);
}

void AppState::stopModelDownload(const std::string& key, bool removePartialFiles) {
    auto it = impl_->downloads.find(key);
    // A key the catalogue does not know stands for the download the windows show; a known one
    // never stops another model's download.
    if (it == impl_->downloads.end() && !resolveRepoId(key)) it = impl_->downloads.find(downloadModel_);
    if (it == impl_->downloads.end()) {
        if (removePartialFiles || !pausedDownload(key)) endDownloadRecord(key);
        if (removePartialFiles) discardPartialDownload(key); // a paused download's files
        return;
    }
    auto job = it->second;
    endDownloadRecord(it->first);
    if (!removePartialFiles && !job->force && job->stop != ModelDownloadJob::Stop::cancel) {
        // Listed as paused at once, as far as its files got; looked at again once the transfer has stopped.
        DownloadTask paused = record(job->key, "paused", 0, 0, 0, "Paused", clock_.wallTime());
        if (auto shown = pausedRecordFromDisk(job->key)) paused = *shown;
        paused.active = false;
        publishDownloadRecord(paused);
    }
    if (job->stop == ModelDownloadJob::Stop::none || removePartialFiles)
        job->stop = removePartialFiles ? ModelDownloadJob::Stop::cancel : ModelDownloadJob::Stop::pause;
    job->requestedAgain.reset();
    job->poller.reset();
    if (job->downloader) {
        job->downloader->cancel(); // ends with the transfer's completion
        return;
    }
    if (job->loading) {
        // Its files wait for their proving load: they end here. A running load ends with the load.
        auto& queue = impl_->provingQueue;
        if (auto q = std::find(queue.begin(), queue.end(), job); q != queue.end()) {
            queue.erase(q);
            downloadLoadEnded(job, nullptr);
        }
        return;
    }
    downloadStopped(job); // waiting for a retry
}

void AppState::discardPartialDownload(const std::string& key) {
    auto repo = resolveRepoId(key);
    if (!repo) return;
    auto folder = modelManager_->downloadFolder(*repo);
    if (!folder) return;
    std::error_code ec;
    // Only our own download folder, and only while it holds no complete copy.
    if (fs::exists(*folder, ec) && !fs::exists(*folder / ModelManager::markerName, ec)) {
        fs::remove_all(*folder, ec);
        logInfo("downloadModelInternal: partial files of " + key + " removed");
    }
    fs::remove_all(stagingFolder(*folder), ec);
}

void AppState::stopModelDownloadsForShutdown() {
    for (auto& [key, job] : impl_->downloads) {
        // Partial files stay, so the next run resumes them.
        job->stop = ModelDownloadJob::Stop::pause;
        job->requestedAgain.reset();
        job->poller.reset();
        job->retryWait.reset();
        if (job->downloader) job->downloader->cancel();
    }
    impl_->downloads.clear();
    impl_->provingQueue.clear();
}

void AppState::refuseHoldForMissingModel() {
    const std::string key = resolveRepoId(asrModel_) ? asrModel_ : std::string(baselineModelKey);
    showNotification("Model Required", key + " is required for Push-to-Talk.", true);
    overlay_.show(key == baselineModelKey ? "Downloading baseline model..." : "Downloading " + key + "...",
                  talvora::OverlayKind::preview, true, false, std::nullopt);
    if (!downloadTask(key)) downloadModel(key, false);
}

void AppState::setASRModel(const std::string& modelKey) {
    std::weak_ptr<void> alive = life();
    postToMain([this, alive, modelKey] {
        if (alive.lock()) selectModel(modelKey);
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
    if (!pendingASRModel_) return;
    const std::string key = *pendingASRModel_;
    auto it = modelLocalCache_.find(key);
    if (it == modelLocalCache_.end() || !it->second) return;
    logInfo("applyPendingModelSelectionsIfReady: applying pending=" + key);
    applyModelSelection(key);
    showNotification("ASR Model Ready", key + " is now active.", false);
    reinitialize();
}

void AppState::deleteModelCache(const std::string& modelKey) {
    std::weak_ptr<void> alive = life();
    postToMain([this, alive, modelKey] {
        if (!alive.lock()) return;
        if (modelKey == asrModel_) {
            showNotification("Model In Use", "Cannot delete cache for the active ASR model.", true);
            return;
        }
        auto repo = resolveRepoId(modelKey);
        if (!repo) return;
        bool ours = false, elsewhere = false;
        std::error_code exists;
        for (const auto& c : modelManager_->cacheDirs(*repo))
            (c.ownedByUs ? ours : elsewhere) |= fs::exists(c.path, exists);
        if (!ours && elsewhere) {
            // Another tool's shared cache: never ours to delete.
            showNotification("Cache Not Deleted",
                             modelKey + " is in the model hub's shared cache, which is not ours to delete.", true);
            return;
        }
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

void AppState::cancelModelDownload(const std::string& modelKey) { stopModelDownload(modelKey, true); }

void AppState::pauseModelDownload(const std::string& modelKey) { stopModelDownload(modelKey, false); }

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
        if (it != modelLocalCache_.end() && it->second) ++cached;
    }
    publish(modelCheckStatus_,
            "catalog availability: local " + std::to_string(cached) + "/" + std::to_string(modelOptions_.size()),
            &AppState::modelCheckStatusChanged);
}

} // namespace talvora
