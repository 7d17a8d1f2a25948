/*
 * Plays a model hub over two loopback servers: api_ answers the revision lookup, the paged tree
 * listing and the resolve/ redirects, and cdn_ serves the file bytes under blobs/. Both handlers
 * read files_, alsoServed_, extraEntries_ and commit_ while holding mutex_, and setFile, setMode
 * and addListingEntry take the same lock, so a test can change a file between two download
 * attempts. A client goes from revision/main to the tree pages (following each Link header), then
 * through a 302 from resolve/ to the CDN, where the file's Mode picks the answer.
 */
#include "FakeModelHub.h"

#include <QCryptographicHash>
#include <QUrlQuery>

namespace talvora::test {

// The handlers capture this. cdn_ and api_ are declared after every member they read, so they are
// constructed after that state and destroyed before it.
FakeModelHub::FakeModelHub(std::string repoId)
    : repoId_(std::move(repoId)), cdn_([this](const HttpRequest& r) { return serveCdn(r); }),
      api_([this](const HttpRequest& r) { return serveApi(r); }) {}

// Replaces any earlier entry for the same path, including its mode and listing flags.
void FakeModelHub::setFile(const std::string& path, File file) {
    std::lock_guard lock(mutex_);
    files_[path] = std::move(file);
}

// On a path not yet set, operator[] creates a default File with empty content, and that file then
// appears in the listing.
void FakeModelHub::setMode(const std::string& path, Mode mode) {
    std::lock_guard lock(mutex_);
    files_[path].mode = mode;
}

void FakeModelHub::addListingEntry(const std::string& raw) {
    std::lock_guard lock(mutex_);
    extraEntries_.push_back(raw);
}

HttpAnswer FakeModelHub::serveApi(const HttpRequest& r) {
    std::lock_guard lock(mutex_);
    // The last alsoServed_ id whose API or resolve prefix starts the path wins, and otherwise the
    // constructor's id is used. A path under any other id falls through to the final 404, which is
    // the "not found" that the unknown-repository test reads.
    std::string served = repoId_;
    for (const auto& other : alsoServed_) {
        const QByteArray o = QByteArray::fromStdString(other);
        if (r.path.startsWith("/api/models/" + o + "/") || r.path.startsWith("/" + o + "/resolve/")) served = other;
    }
    const QByteArray repo = QByteArray::fromStdString(served);
    const QByteArray apiPrefix = "/api/models/" + repo;
    if (r.path == apiPrefix + "/revision/main")
        return LoopbackHttpServer::json(200, QByteArray("{\"id\":\"") + repo + "\",\"sha\":\"" +
                                                 QByteArray::fromStdString(commit_) + "\"}");
    // Only the listing of commit_ exists. A tree request for any other revision, including "main",
    // falls through to the 404.
    if (r.path == apiPrefix + "/tree/" + QByteArray::fromStdString(commit_)) {
        std::vector<std::string> entries;
        // Entries come in files_ order (std::map, sorted by path), then the fixed "sub" folder,
        // then the raw extra entries in the order they were added.
        for (const auto& [path, f] : files_) {
            std::string e = "{\"type\":\"file\",\"path\":\"" + path + "\"";
            // A file with 5000 bytes of content and listedSizeOverride 4000 is listed as 4000,
            // while the CDN still serves all 5000.
            qint64 size = f.listedSizeOverride >= 0 ? f.listedSizeOverride : f.content.size();
            if (f.listSize) e += ",\"size\":" + std::to_string(size);
            // The git object: the file itself, or for large-file storage the pointer that stands in
            // for it (whose id says nothing about the file's bytes).
            const QByteArray object = f.listSha ? QByteArray("version https://git-lfs.github.com/spec/v1\n")
                                      : f.mode == Mode::wrongHash ? QByteArray("other")
                                                                  : f.content;
            // The oid is computed the way git names a blob: SHA-1 of "blob <n>", a NUL byte, then
            // the n bytes. For an lfs file it is the pointer text's id, so it cannot vouch for the
            // content.
            if (f.listOid)
                e += ",\"oid\":\"" +
                     QCryptographicHash::hash("blob " + QByteArray::number(object.size()) + '\0' + object,
                                              QCryptographicHash::Sha1)
                         .toHex()
                         .toStdString() +
                     "\"";
            // wrongHash lists the SHA-256 of the bytes "other", so a correct download of the
            // content still fails its check.
            if (f.listSha) {
                QByteArray sha = QCryptographicHash::hash(f.content, QCryptographicHash::Sha256).toHex();
                if (f.mode == Mode::wrongHash)
                    sha = QCryptographicHash::hash("other", QCryptographicHash::Sha256).toHex();
                e += ",\"lfs\":{\"oid\":\"" + sha.toStdString() + "\",\"size\":" + std::to_string(size) +
                     ",\"pointerSize\":134}";
            }
            entries.push_back(e + "}");
        }
        // Every listing holds this folder, so a page size of 2 with three files gives four entries
        // and two pages.
        entries.push_back("{\"type\":\"directory\",\"path\":\"sub\",\"size\":0}");
        for (const auto& e : extraEntries_) entries.push_back(e);
        // A missing cursor reads as page 0. With pageSize_ 2 and four entries, page 0 serves
        // entries 0 and 1 and links to cursor=1. Page 1 serves entries 2 and 3 and sends no Link.
        // A page past the end yields "[]".
        int page = QUrlQuery(QString::fromLatin1(r.query)).queryItemValue("cursor").toInt();
        size_t begin = static_cast<size_t>(page) * pageSize_;
        size_t end = std::min(entries.size(), begin + pageSize_);
        QByteArray body = "[";
        for (size_t i = begin; i < end; ++i) body += QByteArray::fromStdString(entries[i]) + (i + 1 < end ? "," : "");
        body += "]";
        HttpAnswer a = LoopbackHttpServer::json(200, body);
        // The next link carries only recursive, expand and cursor=page+1, so a client must follow
        // it rather than build the next URL itself.
        if (end < entries.size())
            a.headers.append(qMakePair(
                QByteArray("Link"),
                "<" + api_.baseUrl().toLatin1() + apiPrefix.mid(1) + "/tree/" + QByteArray::fromStdString(commit_) +
                    "?recursive=true&expand=false&cursor=" + QByteArray::number(page + 1) + ">; rel=\"next\""));
        return a;
    }
    // A resolve path matches only under commit_. The redirect keeps the rest of the path as the
    // blob name and carries no Range, so a resuming client has to send the range again to the CDN.
    const QByteArray resolvePrefix = "/" + repo + "/resolve/" + QByteArray::fromStdString(commit_) + "/";
    if (r.path.startsWith(resolvePrefix)) {
        HttpAnswer a;
        a.status = 302;
        a.headers.append({"Location", cdn_.baseUrl().toLatin1() + "blobs/" + r.path.mid(resolvePrefix.size())});
        return a;
    }
    return LoopbackHttpServer::text(404, "Repository not found");
}

HttpAnswer FakeModelHub::serveCdn(const HttpRequest& r) {
    std::lock_guard lock(mutex_);
    // Strips "/blobs/" to get the files_ key. The request is matched by path alone; the query is
    // ignored.
    std::string path = r.path.mid(QByteArray("/blobs/").size()).toStdString();
    auto it = files_.find(path);
    if (it == files_.end()) return LoopbackHttpServer::text(404, "Entry not found");
    const File& f = it->second;
    switch (f.mode) {
    case Mode::notFound: return LoopbackHttpServer::text(404, "Entry not found");
    case Mode::unauthorized: return LoopbackHttpServer::text(401, "Access to model is restricted");
    // Every ranged request gets 416 with the full size in Content-Range, whatever the range, and
    // only a request without Range gets the whole body with 200.
    case Mode::always416: {
        HttpAnswer a = LoopbackHttpServer::text(416, "");
        a.headers.append({"Content-Range", "bytes */" + QByteArray::number(f.content.size())});
        if (r.header("range").isEmpty()) {
            a = LoopbackHttpServer::text(200, f.content, "application/octet-stream");
        }
        return a;
    }
    default: break;
    }
    QByteArray range = r.header("range");
    HttpAnswer a;
    a.headers.append(qMakePair(QByteArray("Content-Type"), QByteArray("application/octet-stream")));
    if (!range.isEmpty() && f.mode != Mode::ignoreRange) {
        // "bytes=" is six characters, so "bytes=1000-" gives from = 1000. Only the start is read,
        // and the answer always runs to the last byte.
        qint64 from = range.mid(6, range.indexOf('-') - 6).toLongLong();
        // A start at or past the end gets 416. For a 5000-byte file, "bytes=5000-" is refused.
        if (from >= f.content.size()) {
            a.status = 416;
            a.headers.append({"Content-Range", "bytes */" + QByteArray::number(f.content.size())});
            return a;
        }
        a.status = 206;
        a.body = f.content.mid(from);
        a.headers.append({"Content-Range", "bytes " + QByteArray::number(from) + "-" +
                                               QByteArray::number(f.content.size() - 1) + "/" +
                                               QByteArray::number(f.content.size())});
    } else {
        a.status = 200;
        a.body = f.content;
    }
    // Only whole-body answers drop, so a resumed ranged request to a dropMidway file completes.
    if (f.mode == Mode::dropMidway && a.status == 200) {
        a.dropAfter = f.dropAfter;
    }
    if (f.mode == Mode::trickle) {
        a.trickleBytes = 4096; // slow enough to be stopped halfway
        a.trickleMs = 20;
    }
    if (f.mode == Mode::stall) {
        a.trickleBytes = 1;
        a.trickleMs = 3600 * 1000;
    }
    // Halves whatever body was chosen, so the 4000-byte file arrives as 2000 bytes with a
    // consistent length, and only a size check can catch it.
    if (f.mode == Mode::truncatedBody) {
        a.body = a.body.left(a.body.size() / 2); // a short but well-formed answer
    }
    return a;
}

} // namespace talvora::test
