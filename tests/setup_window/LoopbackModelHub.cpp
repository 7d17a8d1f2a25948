/*
 * Serves a small model hub over a loopback HTTP server, for download tests. addRepo reads every
 * regular file of a folder into memory under a repo id, and serve then routes each request to a
 * revision answer, a file tree, or a file's bytes, all tied to the one `commit` value. content
 * answers byte ranges and passes on the repo's trickle pace, so a download can be made slow.
 * `mutex_` guards `repos_` across addRepo, repoBytes and serve, and contentRequests counts file
 * fetches from the server's request log.
 */
#include "setup_window/LoopbackModelHub.h"

#include <QCryptographicHash>
#include <QFile>

namespace fs = std::filesystem;

namespace talvora::test {

// Every request the server takes is handed to serve.
LoopbackModelHub::LoopbackModelHub() : server_([this](const HttpRequest& r) { return serve(r); }) {}

fs::path LoopbackModelHub::tinyModel(const char* name) {
    return fs::path(TALVORA_FIXTURES_DIR) / "asr-tiny" / "models" / name;
}

void LoopbackModelHub::addRepo(const std::string& repoId, const fs::path& folder, int bytesPerTick, int tickMs) {
    Repo repo;
    repo.bytesPerTick = bytesPerTick;
    repo.tickMs = tickMs;
    // Only the folder's top level is read, and sub-folders are skipped; a file that fails to open
    // is left out. Adding a repo id again replaces the earlier repo.
    for (const auto& entry : fs::directory_iterator(folder)) {
        if (!entry.is_regular_file()) continue;
        QFile f(QString::fromStdString(entry.path().string()));
        if (f.open(QIODevice::ReadOnly)) repo.files[entry.path().filename().string()] = f.readAll();
    }
    std::lock_guard lock(mutex_);
    repos_[repoId] = std::move(repo);
}

// Counts every logged request under "/<repo>/resolve/", so a fetch answered 404 counts too.
int LoopbackModelHub::contentRequests(const std::string& repoId) const {
    const QByteArray prefix = QByteArray("/") + QByteArray::fromStdString(repoId) + "/resolve/";
    int n = 0;
    for (const auto& r : server_.requests()) n += r.path.startsWith(prefix);
    return n;
}

// An unknown repo id gives 0.
qint64 LoopbackModelHub::repoBytes(const std::string& repoId) const {
    std::lock_guard lock(mutex_);
    qint64 total = 0;
    auto it = repos_.find(repoId);
    if (it != repos_.end())
        for (const auto& [name, data] : it->second.files) total += data.size();
    return total;
}

// Three path forms are answered for each repo: "/api/models/<id>/revision/main" gives `commit` as
// the sha, "/api/models/<id>/tree/<commit>" lists the files, and "/<id>/resolve/<commit>/<name>"
// gives a file's bytes. Any other path, or any other commit, falls through to "Repository not
// found".
HttpAnswer LoopbackModelHub::serve(const HttpRequest& r) {
    std::lock_guard lock(mutex_);
    for (const auto& [id, repo] : repos_) {
        const QByteArray repoId = QByteArray::fromStdString(id);
        const QByteArray api = "/api/models/" + repoId;
        if (r.path == api + "/revision/main")
            return LoopbackHttpServer::json(200, "{\"id\":\"" + repoId + "\",\"sha\":\"" + commit + "\"}");
        if (r.path == api + "/tree/" + commit) {
            QByteArray body = "[";
            for (const auto& [name, data] : repo.files) {
                // Each file's SHA-256 hex is given as its lfs oid, so a client can check what it
                // downloads.
                const QByteArray sha = QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex();
                const QByteArray size = QByteArray::number(data.size());
                // The body starts as "[" with size 1, so a comma goes before each entry but the
                // first.
                if (body.size() > 1) body += ",";
                body += "{\"type\":\"file\",\"path\":\"" + QByteArray::fromStdString(name) + "\",\"size\":" + size +
                        ",\"lfs\":{\"oid\":\"" + sha + "\",\"size\":" + size + "}}";
            }
            return LoopbackHttpServer::json(200, body + "]");
        }
        const QByteArray resolve = "/" + repoId + "/resolve/" + commit + "/";
        if (r.path.startsWith(resolve)) {
            // The file name is the rest of the path after the resolve prefix.
            auto file = repo.files.find(r.path.mid(resolve.size()).toStdString());
            if (file == repo.files.end()) return LoopbackHttpServer::text(404, "Entry not found");
            return content(repo, file->second, r);
        }
    }
    return LoopbackHttpServer::text(404, "Repository not found");
}

HttpAnswer LoopbackModelHub::content(const Repo& repo, const QByteArray& data, const HttpRequest& r) const {
    HttpAnswer a;
    a.headers.append(qMakePair(QByteArray("Content-Type"), QByteArray("application/octet-stream")));
    const QByteArray range = r.header("range");
    // Only the range start is read: "bytes=100-" gives mid(6, 4) = "100", so from = 100, and no
    // header gives 0. Any range end is ignored.
    const qint64 from = range.startsWith("bytes=") ? range.mid(6, range.indexOf('-') - 6).toLongLong() : 0;
    if (from > 0 && from >= data.size()) {
        a.status = 416;
        a.headers.append({"Content-Range", "bytes */" + QByteArray::number(data.size())});
        return a;
    }
    a.status = from > 0 ? 206 : 200;
    a.body = data.mid(from);
    // For size 1000 and from 100 the header reads "bytes 100-999/1000", always up to the last
    // byte.
    if (from > 0)
        a.headers.append({"Content-Range", "bytes " + QByteArray::number(from) + "-" +
                                               QByteArray::number(data.size() - 1) + "/" +
                                               QByteArray::number(data.size())});
    // The repo's pace goes on every content answer, so each file of a repo arrives at bytesPerTick
    // bytes every tickMs.
    a.trickleBytes = repo.bytesPerTick;
    a.trickleMs = repo.tickMs;
    return a;
}

} // namespace talvora::test
