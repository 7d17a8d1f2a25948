/*
 * Runs model downloads from request to loaded model, with at most one job per model key in jobs_.
 * An attempt runs a fresh ModelDownloader on a detached thread while a repeating poller publishes
 * its counters; the thread's end returns to the main thread in transferEnded. A finished transfer
 * is marked complete, and a forced one first swaps its staging folder into place, before being
 * queued for a proving load; proving loads run one at a time. A failed attempt is retried after a
 * growing delay until gaveUp, and pause or cancel end through stopped. Every record change reads,
 * edits and republishes the host's whole task list.
 */
#include "speech/ModelDownloads.h"

#include "base/Clock.h"
#include "base/FutureContinuation.h"
#include "core/AppLogger.h"
#include "speech/ASREngine.h"
#include "speech/ModelDownloadJob.h"
#include "speech/ModelDownloader.h"
#include "speech/ModelHubClient.h"
#include "speech/ModelManager.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <future>
#include <stdexcept>
#include <thread>

namespace talvora {

namespace fs = std::filesystem;

namespace {

// Attempts count from 0, so a job gets at most four: the first and three retries.
constexpr int maxDownloadRetries = 3;
constexpr double downloadPollSeconds = 0.3;
// The transfer fills progress only up to 0.9; the share left is reached when the proving load
// succeeds.
constexpr double transferShare = 0.9;
// Caps the byte ratio while transferring, so the bar tops out at 0.99 × 0.9 = 0.891 even if more
// bytes arrive than the listing gave.
constexpr double byteRatioCap = 0.99;

// Builds an active task record; callers that need a paused one change phase, desc and active
// afterwards.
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

// Example: 524288000 of 1073741824 bytes gives "Downloading… 500 / 1024 MB".
std::string megabytes(double written, double total) {
    char buf[96];
    std::snprintf(buf, sizeof buf, "Downloading… %.0f / %.0f MB", written / 1048576.0, total / 1048576.0);
    return buf;
}

// A forced download writes into this sibling folder, so the installed copy stays usable until the
// swap in transferEnded.
fs::path stagingFolder(const fs::path& modelFolder) { return modelFolder.string() + ".download"; }
fs::path replacedFolder(const fs::path& modelFolder) { return modelFolder.string() + ".replaced"; }

// Turns a stored exception into its message, or "unknown error" for one not derived from
// std::exception.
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

// A total below 1 means the listing's total is not known yet. Example: 300 MB written of 600 MB
// gives 0.5 × 0.9 = 0.45.
DownloadTask downloadPollRecord(const std::string& key, double written, double total, double now) {
    if (total < 1) return record(key, "downloading", 0, written, total, "Preparing download…", now);
    return record(key, "downloading", std::min(written / total, byteRatioCap) * transferShare, written, total,
                  megabytes(written, total), now);
}

// An invalid hub address falls back to the default base.
ModelDownloads::ModelDownloads(Host& host, ModelManager& models, Clock& clock, QUrl hubBase)
    : host_(host), models_(models), clock_(clock),
      hubBase_(hubBase.isValid() ? std::move(hubBase) : ModelHubClient::defaultBase()) {}

// Ends the lifetime that the continuations and retry timers watch; a retry timer checks it before
// calling runAttempt.
ModelDownloads::~ModelDownloads() { lifetime_.end(); }

// Returns the first record with the given active flag, under either the model key or its repo id.
std::optional<DownloadTask> ModelDownloads::listedRecord(const std::string& key, bool active) const {
    const auto repo = host_.downloadRepoId(key);
    for (const auto& t : host_.publishedDownloadTasks()) {
        if (t.active == active && (t.model == key || (repo && t.model == *repo))) return t;
    }
    return std::nullopt;
}

void ModelDownloads::cacheRefreshed(const std::map<std::string, bool>& installed) {
    // A paused download is listed until its model is installed; the first refresh lists those an
    // earlier run left (their partial files resume like any paused download's).
    const bool lookForPaused = !pausedDownloadsFound_;
    pausedDownloadsFound_ = true;
    for (const auto& key : host_.catalogueKeys()) {
        auto it = installed.find(key);
        if (it != installed.end() && it->second) {
            if (listedRecord(key, false)) endRecord(key);
        } else if (lookForPaused && !listedRecord(key, true) && !jobs_.count(key)) {
            if (auto paused = pausedRecordFromDisk(key)) publishRecord(*paused);
        }
    }
}

// Without a stored listing total, the catalogue's estimate stands in as the total, so progress
// still has a denominator.
std::optional<DownloadTask> ModelDownloads::pausedRecordFromDisk(const std::string& key) const {
    auto repo = host_.downloadRepoId(key);
    auto folder = repo ? models_.downloadFolder(*repo) : std::nullopt;
    auto partial = folder ? ModelDownloader::partialDownload(*folder) : std::nullopt;
    if (!partial) return std::nullopt;
    const double total = partial->expectedBytes ? static_cast<double>(*partial->expectedBytes)
                                                : static_cast<double>(host_.estimatedDownloadBytes(key));
    // At the share of the progress it would show on resuming.
    DownloadTask t = downloadPollRecord(key, static_cast<double>(partial->bytes), total, clock_.wallTime());
    t.phase = "paused";
    t.desc = "Paused";
    t.active = false;
    return t;
}

// A second request while a job runs joins it; while the job is stopping, the request is kept in
// requestedAgain, and a force flag from any request wins.
void ModelDownloads::request(const std::string& key, bool forceDownload) {
    auto repo = host_.downloadRepoId(key);
    if (!repo) {
        logError("downloadModelInternal: unknown modelKey=" + key);
        return;
    }
    if (host_.downloadsShutDown()) return;
    logInfo("downloadModelInternal: modelKey=" + key + " repoId=" + *repo +
            " forceDownload=" + (forceDownload ? "true" : "false"));
    if (auto it = jobs_.find(key); it != jobs_.end()) {
        auto& running = it->second;
        if (running->stop == ModelDownloadJob::Stop::none) {
            logInfo("downloadModelInternal: download of " + key + " already running, joining it");
            return;
        }
        logInfo("downloadModelInternal: download of " + key + " is stopping, starting again once it has ended");
        running->requestedAgain = forceDownload || running->requestedAgain.value_or(false);
        return;
    }
    // No job is created without a download folder, so every job in jobs_ has one.
    auto folder = models_.downloadFolder(*repo);
    if (!folder) {
        logError("downloadModelInternal: no download folder for " + *repo);
        return;
    }
    if (forceDownload) {
        logInfo("downloadModelInternal: force re-download of " + *repo + " into a separate folder");
    } else if (models_.isCached(*repo)) {
        logInfo("downloadModelInternal: cache hit for " + key + ", skipping download");
        host_.refreshModelCache();
        return;
    }

    auto job = std::make_shared<ModelDownloadJob>();
    job->key = key;
    job->repo = *repo;
    job->force = forceDownload;
    job->folder = *folder;
    // Non-forced downloads write straight into the model folder, which is what partialDownload
    // later reads.
    job->destination = forceDownload ? stagingFolder(*folder) : *folder;
    jobs_[key] = job;

    host_.publishDownloadActive(true);
    host_.publishDownloadModel(key);
    host_.publishDownloadPhase("downloading");
    host_.publishDownloadProgress(0.0);
    host_.publishDownloadError(std::nullopt);
    // A total of 0 here shows no byte count until the first poll after the listing arrives.
    publishRecord(record(key, "downloading", 0, 0, 0, "Downloading " + key + "...", clock_.wallTime()));
    runAttempt(job);
}

// Clearing retryWait first drops the timer that may have called this attempt.
void ModelDownloads::runAttempt(Job job) {
    job->retryWait.reset();
    if (job->attempt > 0) host_.publishDownloadError(std::nullopt);
    logInfo("downloadModelInternal: downloading model files " + job->key + " (attempt " + std::to_string(job->attempt) +
            ")");
    std::error_code ec;
    fs::create_directories(job->destination, ec);

    ModelDownloader::Limits limits;
    limits.catalogueBytes = host_.estimatedDownloadBytes(job->key);
    auto downloader = std::make_shared<ModelDownloader>(hubBase_, limits);
    job->downloader = downloader;
    std::weak_ptr<ModelDownloadJob> weakJob = job;
    job->poller = clock_.repeating(downloadPollSeconds, [this, weakJob, downloader] {
        auto j = weakJob.lock();
        // The downloader check makes a poller left from an earlier attempt do nothing; no updates
        // are published while stopping or loading.
        if (!j || j->stop != ModelDownloadJob::Stop::none || j->loading || j->downloader != downloader) return;
        const double total = static_cast<double>(downloader->totalExpectedBytes());
        const double written = static_cast<double>(downloader->bytesWritten());
        const DownloadTask t = downloadPollRecord(j->key, written, total, clock_.wallTime());
        host_.publishDownloadProgress(t.progress);
        publishRecord(t);
    });

    // The transfer has a thread of its own, which hands its end to the main thread as it finishes.
    Promise<void> transferred;
    auto transfer = transferred.get_future();
    // The thread owns a shared_ptr to the downloader, so it stays alive even after transferEnded
    // or stop resets job->downloader.
    std::thread([downloader, repo = job->repo, dest = job->destination,
                 transferred = std::move(transferred)]() mutable {
        auto download = [&] { downloader->download(repo, dest); };
        transferred.fulfil(download);
    }).detach();
    // The continuation reads the transfer's outcome with f.get(), so a DownloadError thrown on the
    // worker thread reaches transferEnded as failure.
    continueOnMain("a model download", std::move(transfer), lifetime_.watch(), [this, job](std::future<void>& f) {
        std::exception_ptr failure;
        try {
            f.get();
        } catch (...) {
            failure = std::current_exception();
        }
        transferEnded(job, failure);
    });
}

void ModelDownloads::transferEnded(Job job, std::exception_ptr failure) {
    job->poller.reset();
    job->downloader.reset();
    // A stop is checked before the failure, so the cancellation error from a paused or cancelled
    // transfer never counts as a failed attempt.
    if (job->stop != ModelDownloadJob::Stop::none || host_.downloadsShutDown()) {
        stopped(job);
        return;
    }
    if (failure) {
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception& e) {
            attemptFailed(job, e);
        } catch (...) {
            attemptFailed(job, std::runtime_error("unknown error"));
        }
        return;
    }
    logInfo("downloadModelInternal: files downloaded for " + job->key);
    job->loading = true;
    host_.publishDownloadProgress(transferShare);
    publishRecord(record(job->key, "loading", transferShare, 0, 0, "Loading model into memory…", clock_.wallTime()));

    const fs::path& folder = job->folder;
    // Order: clear a stale .replaced folder, move the current copy there, then move staging into
    // its place; each step runs only if the one before succeeded.
    if (job->force) {
        // The new copy takes the model's place; the old one waits aside until the new one has loaded.
        std::error_code ec;
        fs::remove_all(replacedFolder(folder), ec);
        if (fs::exists(folder, ec)) fs::rename(folder, replacedFolder(folder), ec);
        if (!ec) fs::rename(job->destination, folder, ec);
        if (ec) {
            // On an error with the model folder gone, the old copy moves back, so a failed swap
            // never leaves the model without a folder.
            if (!fs::exists(folder) && fs::exists(replacedFolder(folder)))
                fs::rename(replacedFolder(folder), folder, ec);
            job->loading = false;
            attemptFailed(job, std::runtime_error("Cannot replace the model folder: " + ec.message()));
            return;
        }
        // Tells loadEnded to undo the swap if the proving load fails or the job stops.
        job->swappedIn = true;
    }
    // The loader reads only complete copies: mark it for the proving load, and take the mark back
    // if the load fails.
    models_.markDownloadComplete(job->repo);
    // Jobs wait here until startNextProvingLoad takes them, one at a time.
    provingQueue_.push_back(job);
    startNextProvingLoad();
}

void ModelDownloads::startNextProvingLoad() {
    // One proving load at a time, so that two downloads never supersede each other's load.
    if (provingJob_ || host_.downloadsShutDown() || provingQueue_.empty()) return;
    auto job = provingQueue_.front();
    provingQueue_.pop_front();
    provingJob_ = job;
    // The proving load takes the engine from the selected model; this flag makes the later end
    // paths call restoreSelectedModelAfterProving.
    job->engineDisplaced = true;
    auto proving = host_.startProvingLoad(job->repo);
    continueOnMain("a proving load", std::move(proving), lifetime_.watch(), [this, job](std::future<void>& f) {
        std::exception_ptr failure;
        bool superseded = false;
        try {
            f.get();
        } catch (const ASRError& e) {
            // Only a load cancelled by the engine counts as superseded; any other error goes to
            // loadEnded as a failure.
            superseded = e.kind() == ASRError::Kind::loadCancelled;
            failure = std::current_exception();
        } catch (...) {
            failure = std::current_exception();
        }
        // Cleared only if still this job, and before startNextProvingLoad runs below, which
        // otherwise would return at once.
        if (provingJob_ == job) provingJob_.reset();
        if (superseded && job->stop == ModelDownloadJob::Stop::none && !host_.downloadsShutDown()) {
            // A reload of the selected model came in between: nothing is wrong with the files,
            // which are proven once the engine is free again.
            logInfo("downloadModelInternal: proving load of " + job->key + " superseded, proving it again");
            // Put back at the front so it is proven next, without spending a retry.
            provingQueue_.push_front(job);
        } else {
            loadEnded(job, failure);
        }
        startNextProvingLoad();
    });
}

// A stopped job counts as ended here even without a failure, so stop can end a queued job by
// calling this with nullptr.
void ModelDownloads::loadEnded(Job job, std::exception_ptr failure) {
    job->loading = false;
    const fs::path& folder = job->folder;
    const bool isStopped = job->stop != ModelDownloadJob::Stop::none || host_.downloadsShutDown();
    if (failure || isStopped) {
        std::error_code ec;
        // Removing the completion marker keeps the loader from taking the files as a complete
        // copy.
        fs::remove(folder / ModelManager::markerName, ec);
        if (job->swappedIn) {
            // Back to where it was: the new files to their own folder, the old copy in place.
            fs::rename(folder, job->destination, ec);
            if (fs::exists(replacedFolder(folder), ec)) fs::rename(replacedFolder(folder), folder, ec);
            job->swappedIn = false;
        }
        if (isStopped) {
            stopped(job);
            return;
        }
        // Re-reads the cache after the marker is gone.
        host_.refreshModelCache(); // the model counts as installed no longer
        host_.restoreSelectedModelAfterProving(job->key, false);
        job->engineDisplaced = false;
        const std::string d = describe(failure);
        attemptFailed(job, std::runtime_error(d));
        return;
    }
    if (job->swappedIn) {
        std::error_code ec;
        fs::remove_all(replacedFolder(folder), ec);
    }
    logInfo("downloadModelInternal: model " + job->key + " loaded successfully");
    endRecord(job->key);
    host_.publishDownloadError(std::nullopt);
    host_.publishDownloadProgress(1.0);
    // Read before refreshModelCache, because that refresh applies a pending choice of this model;
    // the selected model is restored only when it was not pending.
    const bool pendingHere = host_.isPendingModel(job->key);
    // Erased before jobEnded, so a request made again there starts a fresh job.
    jobs_.erase(job->key);
    host_.refreshModelCache(); // applies a pending choice of this model (and restarts the engine)
    host_.showDownloadNotification("Model Ready", job->key + " loaded.", false);
    if (!pendingHere) host_.restoreSelectedModelAfterProving(job->key, true);
    jobEnded(job);
}

// Example of the backoff: attempt 0 fails → retry 1 after 2 s, attempt 1 → retry 2 after 4 s,
// attempt 2 → retry 3 after 8 s, and a failure of attempt 3 gives up.
void ModelDownloads::attemptFailed(Job job, const std::exception& error) {
    const std::string d = error.what();
    logError("downloadModelInternal: attempt " + std::to_string(job->attempt) + " failed for " + job->key + ": " + d);
    // Hands the engine back before a retry or giving up.
    if (job->engineDisplaced) {
        host_.restoreSelectedModelAfterProving(job->key, false);
        job->engineDisplaced = false;
    }
    if (host_.isPermanentDownloadError(error)) {
        logError("downloadModelInternal: permanent error, skipping retries for " + job->key);
        gaveUp(job, d);
        return;
    }
    if (job->attempt >= maxDownloadRetries) {
        gaveUp(job, d);
        return;
    }
    job->attempt += 1;
    const int n = job->attempt;
    const int delay = 1 << n;
    logInfo("downloadModelInternal: retry " + std::to_string(n) + "/" + std::to_string(maxDownloadRetries) + " after " +
            std::to_string(delay) + "s delay for " + job->key);
    // The "/3" in the messages is written out, not taken from maxDownloadRetries.
    host_.publishDownloadError("Retry " + std::to_string(n) + "/3...");
    publishRecord(record(job->key, "retrying", 0, 0, 0,
                         "Retry " + std::to_string(n) + "/3 \u2014 waiting " + std::to_string(delay) + "s...",
                         clock_.wallTime()));
    std::weak_ptr<void> alive = lifetime_.watch();
    std::weak_ptr<ModelDownloadJob> weakJob = job;
    // Holds only weak references, so the timer does nothing once ModelDownloads or the job is
    // gone, or the job is stopping.
    job->retryWait = clock_.singleShot(delay, [this, alive, weakJob] {
        auto j = weakJob.lock();
        if (!alive.lock() || !j || host_.downloadsShutDown() || j->stop != ModelDownloadJob::Stop::none) return;
        runAttempt(j);
    });
}

// Erases the job and its record first, so jobEnded can start a fresh job for the same key.
void ModelDownloads::gaveUp(Job job, const std::string& description) {
    jobs_.erase(job->key);
    endRecord(job->key);
    host_.publishDownloadError(description);
    logError("downloadModelInternal: exhausted retries for " + job->key + ", error=" + description);
    host_.showDownloadNotification("Download Failed", description, true);
    jobEnded(job);
}

void ModelDownloads::stopped(Job job) {
    job->poller.reset();
    job->retryWait.reset();
    const bool shutDown = host_.downloadsShutDown();
    std::error_code ec;
    // For a non-forced job the destination is the model folder itself, so a cancel removes all its
    // files; for a forced one it is only the staging folder.
    if (job->stop == ModelDownloadJob::Stop::cancel) {
        fs::remove_all(job->destination, ec);
        logInfo("downloadModelInternal: download of " + job->key + " cancelled, partial files removed");
    } else {
        logInfo("downloadModelInternal: download of " + job->key + " paused, partial files kept");
        // What the stopped transfer wrote last is on disk now.
        if (!job->force && !shutDown) {
            if (auto paused = pausedRecordFromDisk(job->key)) publishRecord(*paused);
        }
    }
    if (job->engineDisplaced) {
        host_.restoreSelectedModelAfterProving(job->key, false);
        job->engineDisplaced = false;
    }
    jobs_.erase(job->key);
    if (!host_.downloadsShutDown()) host_.refreshModelCache();
    jobEnded(job);
}

// requestedAgain carries the force flag of the request that came in while stopping; it is cleared
// before request so that request starts clean.
void ModelDownloads::jobEnded(Job job) {
    if (job->requestedAgain && !host_.downloadsShutDown()) {
        const bool force = *job->requestedAgain;
        job->requestedAgain.reset();
        request(job->key, force);
    }
}

// Replaces the record with the same model key, or appends one, so each key has at most one record.
void ModelDownloads::publishRecord(const DownloadTask& t) {
    std::vector<DownloadTask> list = host_.publishedDownloadTasks();
    auto it = std::find_if(list.begin(), list.end(), [&](const DownloadTask& d) { return d.model == t.model; });
    if (it != list.end())
        *it = t;
    else
        list.push_back(t);
    host_.publishDownloadTasks(list);
}

void ModelDownloads::endRecord(const std::string& key) {
    std::vector<DownloadTask> list = host_.publishedDownloadTasks();
    std::erase_if(list, [&](const DownloadTask& d) { return d.model == key; });
    // Paused records are inactive, so they do not keep the download indicator on.
    const bool running = std::any_of(list.begin(), list.end(), [](const DownloadTask& d) { return d.active; });
    if (!running) host_.publishDownloadActive(false);
    host_.publishDownloadTasks(list);
    if (!running) host_.publishDownloadPhase("idle");
}

// Without a job, a pause leaves an existing paused record alone; a cancel removes the record and
// the files on disk.
void ModelDownloads::stop(const std::string& requestedKey, bool removePartialFiles) {
    auto it = jobs_.find(requestedKey);
    if (it == jobs_.end()) {
        if (removePartialFiles || !listedRecord(requestedKey, false)) endRecord(requestedKey);
        if (removePartialFiles) discardPartial(requestedKey); // a paused download's files
        return;
    }
    auto job = it->second;
    endRecord(it->first);
    // A forced download keeps no resumable files in the model folder, so it gets no paused record.
    if (!removePartialFiles && !job->force && job->stop != ModelDownloadJob::Stop::cancel) {
        // Listed as paused at once, as far as its files got; looked at again once the transfer has stopped.
        DownloadTask paused = record(job->key, "paused", 0, 0, 0, "Paused", clock_.wallTime());
        if (auto shown = pausedRecordFromDisk(job->key)) paused = *shown;
        paused.active = false;
        publishRecord(paused);
    }
    // A cancel overrides an earlier pause, but a pause never downgrades an earlier cancel.
    if (job->stop == ModelDownloadJob::Stop::none || removePartialFiles)
        job->stop = removePartialFiles ? ModelDownloadJob::Stop::cancel : ModelDownloadJob::Stop::pause;
    job->requestedAgain.reset();
    job->poller.reset();
    if (job->downloader) {
        // The running transfer's continuation calls transferEnded, which sees the stop and calls
        // stopped.
        job->downloader->cancel(); // ends with the transfer's completion
        return;
    }
    if (job->loading) {
        // Its files wait for their proving load: they end here. A running load ends with the load.
        if (auto q = std::find(provingQueue_.begin(), provingQueue_.end(), job); q != provingQueue_.end()) {
            provingQueue_.erase(q);
            loadEnded(job, nullptr);
        }
        return;
    }
    // No transfer and no load: the job sits between attempts, so it ends at once and its retry
    // timer is dropped in stopped.
    stopped(job); // waiting for a retry
}

// Removes only a folder without the completion marker, so a model that is installed is never
// deleted; a staging folder is always removed.
void ModelDownloads::discardPartial(const std::string& key) {
    auto repo = host_.downloadRepoId(key);
    if (!repo) return;
    auto folder = models_.downloadFolder(*repo);
    if (!folder) return;
    std::error_code ec;
    // Only our own download folder, and only while it holds no complete copy.
    if (fs::exists(*folder, ec) && !fs::exists(*folder / ModelManager::markerName, ec)) {
        fs::remove_all(*folder, ec);
        logInfo("downloadModelInternal: partial files of " + key + " removed");
    }
    fs::remove_all(stagingFolder(*folder), ec);
}

// Sets every job to pause without calling stopped, so partial files stay; cancelled transfers
// still reach transferEnded, which sees the stop. Clearing the proving queue leaves
// startNextProvingLoad nothing to start.
void ModelDownloads::stopAllForShutdown() {
    for (auto& [key, job] : jobs_) {
        // Partial files stay, so the next run resumes them.
        job->stop = ModelDownloadJob::Stop::pause;
        job->requestedAgain.reset();
        job->poller.reset();
        job->retryWait.reset();
        if (job->downloader) job->downloader->cancel();
    }
    jobs_.clear();
    provingQueue_.clear();
}

} // namespace talvora
