#pragma once
// The model hub's HTTP API, as far as downloads need it: which commit "main" names, and the files
// of a repository at that commit (with paging). Blocking; runs on the downloader's thread.

#include "speech/BlockingHttp.h"

#include <QUrl>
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
};

class ModelHubClient {
public:
    // base: the hub's address, ending in "/".
    ModelHubClient(BlockingHttp& http, QUrl base);

    // The commit that the revision names now (so one download reads one consistent tree).
    std::string resolveRevision(const std::string& repoId, const std::string& revision);
    std::vector<HubEntry> listFiles(const std::string& repoId, const std::string& revision);

    QUrl fileUrl(const std::string& repoId, const std::string& revision, const std::string& path) const;

    static QUrl defaultBase();

private:
    QUrl apiUrl(const std::string& repoId, const std::string& tail) const;

    BlockingHttp& http_;
    QUrl base_;
};

// A listed path we will write below the model folder: relative, "/"-separated, no empty, "." or
// ".." parts, no backslashes or control characters.
bool isSafeRelativePath(const std::string& path);

} // namespace talvora
