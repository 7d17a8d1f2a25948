#pragma once
// The model hub's HTTP API, as far as downloads need it: which commit "main" names, and the files
// of a repository at that commit (with paging). Blocking; runs on the downloader's thread.
// Answers are read into memory only up to a cap: the revision answer, and the listing's pages
// together, each at most maxAnswerBytes. Each call ends by its deadline however slowly the hub
// sends, and at once when the download's cancel flag is set.

#include "speech/BlockingHttp.h"

#include <QDeadlineTimer>
#include <QUrl>
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace talvora {

struct HubEntry {
    std::string path; // relative to the repository root, "/"-separated
    bool isFile = true;
    std::optional<int64_t> size;
    std::optional<std::string> sha256; // lower-case hex, for files kept in large-file storage
    // The git blob id (lower-case hex SHA-1 of "blob <size>\0" and the bytes) of a file kept in git
    // itself; absent for large-file storage, whose git object is only a pointer.
    std::optional<std::string> gitBlobId;
};

class ModelHubClient {
public:
    static constexpr int64_t defaultMaxAnswerBytes = 8 * 1024 * 1024;
    // The most one call (the revision, or the whole listing with its pages) may take.
    static constexpr int defaultDeadlineMs = 120000;

    // base: the hub's address, ending in "/". cancel, when given, stops a call under way.
    ModelHubClient(BlockingHttp& http, QUrl base, int64_t maxAnswerBytes = defaultMaxAnswerBytes,
                   const std::atomic<bool>* cancel = nullptr, int deadlineMs = defaultDeadlineMs);

    // The commit that the revision names now (so one download reads one consistent tree).
    std::string resolveRevision(const std::string& repoId, const std::string& revision);
    std::vector<HubEntry> listFiles(const std::string& repoId, const std::string& revision);

    QUrl fileUrl(const std::string& repoId, const std::string& revision, const std::string& path) const;

    static QUrl defaultBase();

private:
    QUrl apiUrl(const std::string& repoId, const std::string& tail) const;
    // From now until the deadline of one call (forever when deadlineMs is not above 0).
    QDeadlineTimer callDeadline() const;
    // A GET whose body (of a 200 answer) may take up to `budget` bytes, which it uses up; more
    // ends the transfer with tooLarge set.
    HttpResult getBounded(const QUrl& url, int64_t& budget, bool& tooLarge, const QDeadlineTimer& deadline);

    BlockingHttp& http_;
    QUrl base_;
    int64_t maxAnswerBytes_;
    const std::atomic<bool>* cancel_;
    int deadlineMs_;
};

// A listed path we will write below the model folder: relative, "/"-separated, no empty, "." or
// ".." parts, no backslashes or control characters.
bool isSafeRelativePath(const std::string& path);

} // namespace talvora
