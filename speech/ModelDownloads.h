#pragma once
// The model downloads: one per model at a time, with progress, retries, pause and cancel, each
// listed with a progress record of its own, so downloads of two models run side by side.
//
// A download fetches the files, loads the model once to prove it, and only then counts it as
// installed. A forced re-download fetches into a separate folder and replaces the installed copy
// only when the new one has loaded, so a failed download never leaves the user without a model.
//
// Main thread only. What it needs of the controller (the catalogue, the engine's proving load,
// the published download state) it asks through its Host.

#include "base/Future.h"
#include "base/Lifetime.h"
#include "core/ValueTypes.h"

#include <QUrl>

#include <cstdint>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace talvora {

class Clock;
class ModelManager;
struct ModelDownloadJob;

class ModelDownloads {
public:
    class Host {
    public:
        virtual ~Host() = default;
        // The catalogue: its keys in order, a key's repository and its estimated size.
        virtual std::vector<std::string> catalogueKeys() const = 0;
        virtual std::optional<std::string> downloadRepoId(const std::string& key) const = 0;
        virtual std::int64_t estimatedDownloadBytes(const std::string& key) const = 0;
        virtual bool isPermanentDownloadError(const std::exception& error) const = 0;
        virtual bool downloadsShutDown() const = 0;
        // The published download state.
        virtual const std::vector<DownloadTask>& publishedDownloadTasks() const = 0;
        virtual void publishDownloadTasks(const std::vector<DownloadTask>& list) = 0;
        virtual void publishDownloadActive(bool active) = 0;
        virtual void publishDownloadModel(const std::string& key) = 0;
        virtual void publishDownloadPhase(const std::string& phase) = 0;
        virtual void publishDownloadProgress(double progress) = 0;
        virtual void publishDownloadError(const std::optional<std::string>& error) = 0;
        // The engine: a proving load takes it from the selected model, which is given back after.
        virtual Future<void> startProvingLoad(const std::string& repo) = 0;
        virtual void restoreSelectedModelAfterProving(const std::string& provedKey, bool engineHoldsIt) = 0;
        // A downloaded model is installed: the cache state is read again (which applies a pending
        // choice of it). Whether the model was the pending choice before.
        virtual bool isPendingModel(const std::string& key) const = 0;
        virtual void refreshModelCache() = 0;
        virtual void showDownloadNotification(const std::string& title, const std::string& body, bool isError) = 0;
    };

    ModelDownloads(Host& host, ModelManager& models, Clock& clock, QUrl hubBase);
    ~ModelDownloads();
    ModelDownloads(const ModelDownloads&) = delete;
    ModelDownloads& operator=(const ModelDownloads&) = delete;

    // Starts the model's download unless one runs (a stopping one starts again once it has ended)
    // or, unless forced, the model is installed.
    void request(const std::string& key, bool forceDownload);
    // Stops the model's download, keeping its partial files (pause) or removing them (cancel).
    void stop(const std::string& key, bool removePartialFiles);
    // At shutdown: every download stops, its partial files kept for the next run to resume.
    void stopAllForShutdown();
    // The cache state was read: installed models' paused records go; the first time, downloads an
    // earlier run left paused are listed.
    void cacheRefreshed(const std::map<std::string, bool>& installed);
    bool isRunning(const std::string& key) const { return jobs_.count(key) != 0; }
    // The model's listed record (by its key or its repository): a running download's (active) or
    // a paused one's.
    std::optional<DownloadTask> listedRecord(const std::string& key, bool active) const;

    // The model's entry in the list of downloads: put in, replacing its earlier one in place, or
    // taken out. The download state is idle once no listed download runs.
    void publishRecord(const DownloadTask& record);
    void endRecord(const std::string& key);

private:
    using Job = std::shared_ptr<ModelDownloadJob>;

    void runAttempt(Job job);
    void transferEnded(Job job, std::exception_ptr failure);
    void startNextProvingLoad();
    void loadEnded(Job job, std::exception_ptr failure);
    void attemptFailed(Job job, const std::exception& error);
    void gaveUp(Job job, const std::string& description);
    void stopped(Job job);
    void jobEnded(Job job);
    void discardPartial(const std::string& key);
    // The record of a paused download as its folder holds it; none when it holds nothing.
    std::optional<DownloadTask> pausedRecordFromDisk(const std::string& key) const;

    Host& host_;
    ModelManager& models_;
    Clock& clock_;
    QUrl hubBase_;
    // Running downloads by catalogue key.
    std::map<std::string, Job> jobs_;
    // Proving loads run one at a time: the running one, and the downloads whose files wait for it.
    Job provingJob_;
    std::deque<Job> provingQueue_;
    // Whether the first cache refresh has looked for downloads an earlier run left paused.
    bool pausedDownloadsFound_ = false;
    Lifetime lifetime_;
};

// The progress record of a running transfer: 0.9 of the progress is the transfer, its byte ratio
// capped at 0.99.
DownloadTask downloadPollRecord(const std::string& key, double written, double total, double now);

} // namespace talvora
