#pragma once
// The model hub on loopback for the setup tests: serves whole model folders from disk under their
// repository ids (revision, file listing with sizes and SHA-256, file content with ranges), each
// repository's content trickled at its own pace so a download can be watched and stopped halfway.

#include "support/LoopbackHttpServer.h"

#include <QByteArray>
#include <QString>

#include <filesystem>
#include <map>
#include <mutex>
#include <string>

namespace talvora::test {

class LoopbackModelHub {
public:
    LoopbackModelHub();

    // Serves every file of folder as repoId's main revision, bytesPerTick every tickMs (0: at once).
    void addRepo(const std::string& repoId, const std::filesystem::path& folder, int bytesPerTick = 0, int tickMs = 0);
    // The tiny 8-bit or 4-bit fixture model of the shared reference data.
    static std::filesystem::path tinyModel(const char* name = "tiny-q8");

    QString baseUrl() const { return server_.baseUrl(); }
    // Content requests that reached the hub for a repository.
    int contentRequests(const std::string& repoId) const;
    // Total bytes of a repository's files.
    qint64 repoBytes(const std::string& repoId) const;

private:
    struct Repo {
        std::map<std::string, QByteArray> files;
        int bytesPerTick = 0;
        int tickMs = 0;
    };
    HttpAnswer serve(const HttpRequest& r);
    HttpAnswer content(const Repo& repo, const QByteArray& data, const HttpRequest& r) const;

    static constexpr const char* commit = "0123456789abcdef0123456789abcdef01234567";
    mutable std::mutex mutex_;
    std::map<std::string, Repo> repos_;
    LoopbackHttpServer server_;
};

} // namespace talvora::test
