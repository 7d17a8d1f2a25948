#pragma once
// Fetches every file of a speech-model repository from the model hub into a local folder, one file
// at a time, skipping files that are already whole and resuming files that were cut off. One
// downloader per attempt; the controller polls the two counters for its progress display.
//
// A file is accepted only when its size and its listed checksum match: the SHA-256 of a file in
// large-file storage (taken as the file is written), or the git blob id of a file kept in git
// itself. A file that fails its check is removed, so the next attempt fetches it whole. A file
// checked once is not read again by a later attempt while it is unchanged (see VerifiedFiles).
// Before any file is fetched, the listing's total is checked against what the catalogue says the
// model takes and against the disk's free space; either failing ends the download with the reason.
// A transfer stops as soon as the file would grow past its listed size (or, without one, past what
// the catalogue's size leaves); one that goes Limits::fileSilenceMs without a byte ends as stalled.
// The hub's answers are read only up to Limits::apiAnswerBytes and only until
// Limits::apiDeadlineMs. cancel() stops the hub's calls and the transfers alike.
// A symbolic link in the model folder where a listed file goes is not followed: the download ends
// saying where it is and what it points at.
// The names the downloader keeps for itself in the model folder (reservedNames) are refused in a
// listing, as is any path that would leave the folder.
// "main" is resolved to one commit per download, so every file comes from the same tree.
// The listing's total is kept beside the files, so that how far a stopped download got can be told
// from the folder alone (partialDownload), also by a later run.

#include "speech/ModelHubClient.h"

#include <QUrl>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

class QCryptographicHash;

namespace talvora {

class VerifiedFiles;

class ModelDownloader {
public:
    struct Limits {
        // What the catalogue says the whole model takes (0: not known). The listing may add up to a
        // quarter more (a model's files change a little between versions), and files listed without
        // a size share what is left of that.
        int64_t catalogueBytes = 0;
        // Without a catalogue size: the most the whole download may take, twice the largest model
        // there is.
        int64_t unlistedFileBytes = int64_t{8} << 30;
        // The longest a transfer may go without a byte before it counts as stalled.
        int fileSilenceMs = 60000;
        // The most the revision answer, and the listing's pages together, may take.
        int64_t apiAnswerBytes = ModelHubClient::defaultMaxAnswerBytes;
        // The most one hub call (the revision, the whole listing) may take, however slowly it comes.
        int apiDeadlineMs = ModelHubClient::defaultDeadlineMs;
    };

    explicit ModelDownloader(QUrl hubBase = ModelHubClient::defaultBase());
    ModelDownloader(QUrl hubBase, Limits limits);

    // Blocking; call it off the main thread. Throws DownloadError.
    void download(const std::string& repoId, const std::filesystem::path& destination);

    // Asks a running download to stop; it ends with the cancellation error after closing its file.
    void cancel() { cancelled_.store(true); }

    int64_t totalExpectedBytes() const { return totalExpectedBytes_.load(std::memory_order_relaxed); }
    int64_t bytesWritten() const { return bytesWritten_.load(std::memory_order_relaxed); }

    // What a download that did not end left in its folder: the bytes of its files, and the total
    // its listing gave (absent when it never got that far). None when the folder holds no file.
    struct Partial {
        int64_t bytes = 0;
        std::optional<int64_t> expectedBytes;
    };
    static std::optional<Partial> partialDownload(const std::filesystem::path& folder);

    static constexpr const char* expectedBytesFileName = ".download-size";
    // Whether a listed path begins with a name the model folder keeps for the downloader and the
    // model cache: the completion marker, the listing's total and the record of checked files.
    static bool isReservedName(const std::string& listedPath);
    static constexpr int64_t flushBytes = 262144;
    // Kept free on the disk beyond what the download needs.
    static constexpr int64_t freeSpaceMarginBytes = int64_t{64} << 20;

private:
    enum class FileOutcome { done, restartFromZero };
    // hash, when given, receives the file's bytes as they are written (a kept prefix included).
    // The transfer stops with an error, and the file goes, once the file would pass sizeLimit bytes.
    FileOutcome downloadFile(BlockingHttp& http, const QUrl& url, const std::filesystem::path& dest,
                             int64_t resumeOffset, int64_t sizeLimit, const std::string& displayPath,
                             QCryptographicHash* hash);
    // A file of the listed size on disk: intact when it has no listed checksum, or its checksum was
    // checked before (and it is unchanged since), or it matches now.
    static bool isIntact(const HubEntry& entry, const std::filesystem::path& dest, VerifiedFiles& verified);
    void verify(const HubEntry& entry, const std::filesystem::path& dest, const std::string& writtenHash);
    void checkCancelled() const;
    void add(int64_t n) { bytesWritten_.fetch_add(n, std::memory_order_relaxed); }

    QUrl hubBase_;
    Limits limits_;
    std::atomic<bool> cancelled_{false};
    std::atomic<int64_t> totalExpectedBytes_{0};
    std::atomic<int64_t> bytesWritten_{0};
};

} // namespace talvora
