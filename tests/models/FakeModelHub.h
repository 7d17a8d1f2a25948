#pragma once
// Plays the model hub on loopback: the revision and tree API (with paging) on one server, the file
// content on a second one ("the CDN") that resolve/ redirects to, with ranges and the faults a
// real network shows.

#include "support/LoopbackHttpServer.h"

#include <QByteArray>
#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace talvora::test {

class FakeModelHub {
public:
    enum class Mode {
        normal,
        ignoreRange,
        always416,
        dropMidway,
        truncatedBody,
        notFound,
        unauthorized,
        wrongHash, // the listed SHA-256 (or git blob id) is another file's
        trickle,
        stall // the head, then nothing (the connection stays open)
    };
    struct File {
        QByteArray content;
        Mode mode = Mode::normal;
        bool listSha = false; // list an lfs sha256
        bool listSize = true;
        qint64 listedSizeOverride = -1;
        qint64 dropAfter = 0; // for dropMidway
        bool listOid = true;  // list the git object id (the blob id of a file kept in git)
    };

    explicit FakeModelHub(std::string repoId = "owner/model");

    void setFile(const std::string& path, File file);
    void setMode(const std::string& path, Mode mode);
    void addListingEntry(const std::string& rawJsonObject); // extra entries (hostile paths, folders)
    // Serves the same files under another repository id as well.
    void serveAlso(const std::string& repoId) {
        std::lock_guard lock(mutex_);
        alsoServed_.push_back(repoId);
    }
    void setPageSize(int n) { pageSize_ = n; }
    void setCommit(const std::string& sha) { commit_ = sha; }

    QString baseUrl() const { return api_.baseUrl(); }
    const std::string& commit() const { return commit_; }
    // Requests for file content that reached the CDN, and all hub requests.
    std::vector<HttpRequest> cdnRequests() const { return cdn_.requests(); }
    std::vector<HttpRequest> apiRequests() const { return api_.requests(); }
    void clearRequests() {
        cdn_.clearRequests();
        api_.clearRequests();
    }

private:
    HttpAnswer serveApi(const HttpRequest& r);
    HttpAnswer serveCdn(const HttpRequest& r);

    std::string repoId_;
    std::vector<std::string> alsoServed_;
    std::string commit_ = "0123456789abcdef0123456789abcdef01234567";
    int pageSize_ = 1000;
    mutable std::mutex mutex_;
    std::map<std::string, File> files_;
    std::vector<std::string> extraEntries_;
    LoopbackHttpServer cdn_;
    LoopbackHttpServer api_;
};

} // namespace talvora::test
