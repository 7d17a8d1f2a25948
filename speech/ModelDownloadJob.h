#pragma once
// One model's download from its first request until it has ended: at most one per model, so two
// requests never write the same folder. Main thread only; the transfer itself runs on a thread of
// its own with the attempt's downloader.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace talvora {

class ModelDownloader;
class Timer;

struct ModelDownloadJob {
    enum class Stop { none, pause, cancel };

    std::string key;
    std::string repo;
    bool force = false;
    // The model's own folder, as the download folder was when the download began.
    std::filesystem::path folder;
    // Where the files arrive: the model's own folder, or for a forced download a separate folder
    // that replaces it only once the new copy has loaded.
    std::filesystem::path destination;
    int attempt = 0;
    Stop stop = Stop::none;
    bool loading = false;
    bool swappedIn = false;                      // a forced download's files stand in the model's folder
    bool engineDisplaced = false;                // the proving load took the engine from the selected model
    std::shared_ptr<ModelDownloader> downloader; // the running attempt's
    std::unique_ptr<Timer> poller;
    std::unique_ptr<Timer> retryWait;
    // A request that came while this download was being stopped: started once it has ended.
    std::optional<bool> requestedAgain; // its force flag
};

} // namespace talvora
