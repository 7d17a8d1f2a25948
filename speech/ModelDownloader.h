#pragma once
// Fetches every file of a speech-model repository from the model hub into a local folder, one file
// at a time, skipping files that are already whole and resuming files that were cut off. One
// downloader per attempt; the controller polls the two counters for its progress display.
//
// A file is accepted only when its size (and, where the listing gives one, its SHA-256) matches.
// The hash is taken as the file is written; a file checked once is not read again by a later
// attempt while it is unchanged (see VerifiedFiles).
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
    explicit ModelDownloader(QUrl hubBase = ModelHubClient::defaultBase());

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
    static constexpr int64_t flushBytes = 262144;
    static constexpr int fileTimeoutMs = 60000;

private:
    enum class FileOutcome { done, restartFromZero };
    // hash, when given, receives the file's bytes as they are written (a kept prefix included).
    FileOutcome downloadFile(BlockingHttp& http, const QUrl& url, const std::filesystem::path& dest,
                             int64_t resumeOffset, const std::string& displayPath, QCryptographicHash* hash);
    // A file of the listed size on disk: intact when it has no listed hash, or its hash was checked
    // before (and it is unchanged since), or it matches now.
    static bool isIntact(const HubEntry& entry, const std::filesystem::path& dest, VerifiedFiles& verified);
    void verify(const HubEntry& entry, const std::filesystem::path& dest, const std::string& writtenHash);
    void checkCancelled() const;
    void add(int64_t n) { bytesWritten_.fetch_add(n, std::memory_order_relaxed); }

    QUrl hubBase_;
    std::atomic<bool> cancelled_{false};
    std::atomic<int64_t> totalExpectedBytes_{0};
    std::atomic<int64_t> bytesWritten_{0};
};

} // namespace talvora
