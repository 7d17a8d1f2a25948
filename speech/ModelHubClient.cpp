#include "speech/ModelHubClient.h"

#include "speech/DownloadError.h"

#include <QRegularExpression>
#include <nlohmann/json.hpp>

namespace talvora {

namespace {

constexpr int kApiTimeoutMs = 30000;

std::string statusText(int status) {
    switch (status) {
    case 401: return "unauthorized";
    case 403: return "forbidden";
    case 404: return "not found";
    case 429: return "too many requests";
    default: return status >= 500 ? "server error" : "unexpected answer";
    }
}

[[noreturn]] void failFor(const HttpResult& r, const std::string& what) {
    if (r.cancelled)
        throw DownloadError("Talvora", DownloadError::cancelled, "Download cancelled");
    if (r.status == 0)
        throw DownloadError("Network", static_cast<int>(r.error), what + ": " + r.errorString.toStdString());
    throw DownloadError("Talvora", DownloadError::httpStatus,
                        what + ": HTTP " + std::to_string(r.status) + " (" + statusText(r.status) + ")", r.status);
}

std::string encodeSegments(const std::string& path) {
    std::string out;
    size_t start = 0;
    while (true) {
        size_t slash = path.find('/', start);
        std::string piece = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        out += QUrl::toPercentEncoding(QString::fromStdString(piece)).toStdString();
        if (slash == std::string::npos)
            break;
        out += '/';
        start = slash + 1;
    }
    return out;
}

} // namespace

bool isSafeRelativePath(const std::string& path) {
    if (path.empty() || path.size() > 1024 || path.front() == '/')
        return false;
    for (unsigned char c : path)
        if (c == '\\' || c < 0x20 || c == 0x7f)
            return false;
    size_t start = 0;
    while (true) {
        size_t slash = path.find('/', start);
        std::string piece = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (piece.empty() || piece == "." || piece == "..")
            return false;
        if (slash == std::string::npos)
            return true;
        start = slash + 1;
    }
}

ModelHubClient::ModelHubClient(BlockingHttp& http, QUrl base) : http_(http), base_(std::move(base)) {
    if (!base_.path().endsWith('/'))
        base_.setPath(base_.path() + '/');
}

QUrl ModelHubClient::defaultBase() { return QUrl("https://huggingface.co/"); }

QUrl ModelHubClient::apiUrl(const std::string& repoId, const std::string& tail) const {
    return base_.resolved(QUrl(QString::fromStdString("api/models/" + encodeSegments(repoId) + "/" + tail)));
}

QUrl ModelHubClient::fileUrl(const std::string& repoId, const std::string& revision, const std::string& path) const {
    return base_.resolved(QUrl(QString::fromStdString(encodeSegments(repoId) + "/resolve/" +
                                                      encodeSegments(revision) + "/" + encodeSegments(path))));
}

std::string ModelHubClient::resolveRevision(const std::string& repoId, const std::string& revision) {
    HttpResult r = http_.get(apiUrl(repoId, "revision/" + encodeSegments(revision)), {}, kApiTimeoutMs);
    if (r.status != 200)
        failFor(r, "Model " + repoId);
    auto info = nlohmann::json::parse(r.body.constData(), r.body.constData() + r.body.size(), nullptr, false);
    if (info.is_discarded() || !info.is_object() || !info.contains("sha") || !info["sha"].is_string())
        throw DownloadError("Talvora", DownloadError::invalidListing, "Invalid model info for " + repoId);
    std::string sha = info["sha"].get<std::string>();
    static const QRegularExpression hex("^[0-9a-f]{7,64}$");
    if (!hex.match(QString::fromStdString(sha)).hasMatch())
        throw DownloadError("Talvora", DownloadError::invalidListing, "Invalid commit id for " + repoId);
    return sha;
}

std::vector<HubEntry> ModelHubClient::listFiles(const std::string& repoId, const std::string& revision) {
    std::vector<HubEntry> entries;
    QUrl url = apiUrl(repoId, "tree/" + encodeSegments(revision));
    url.setQuery("recursive=true&expand=false");
    static const QRegularExpression nextLink("<([^>]+)>\\s*;\\s*rel=\"?next\"?");
    for (int page = 0; page < 1000 && url.isValid(); ++page) {
        HttpResult r = http_.get(url, {}, kApiTimeoutMs);
        if (r.status != 200)
            failFor(r, "File listing of " + repoId);
        auto list = nlohmann::json::parse(r.body.constData(), r.body.constData() + r.body.size(), nullptr, false);
        if (list.is_discarded() || !list.is_array())
            throw DownloadError("Talvora", DownloadError::invalidListing, "Invalid file listing for " + repoId);
        for (const auto& item : list) {
            if (!item.is_object() || !item.contains("path") || !item["path"].is_string())
                throw DownloadError("Talvora", DownloadError::invalidListing, "Invalid file listing for " + repoId);
            HubEntry entry;
            entry.path = item["path"].get<std::string>();
            entry.isFile = item.value("type", std::string("file")) == "file";
            if (item.contains("size") && item["size"].is_number_integer() && item["size"].get<int64_t>() >= 0)
                entry.size = item["size"].get<int64_t>();
            if (item.contains("lfs") && item["lfs"].is_object()) {
                const auto& lfs = item["lfs"];
                std::string oid = lfs.value("oid", std::string());
                if (oid.rfind("sha256:", 0) == 0)
                    oid = oid.substr(7);
                static const QRegularExpression sha("^[0-9a-f]{64}$");
                if (sha.match(QString::fromStdString(oid)).hasMatch())
                    entry.sha256 = oid;
                if (lfs.contains("size") && lfs["size"].is_number_integer())
                    entry.size = lfs["size"].get<int64_t>();
            }
            entries.push_back(std::move(entry));
        }
        auto match = nextLink.match(QString::fromLatin1(r.header("Link")));
        if (!match.hasMatch())
            break;
        url = url.resolved(QUrl(match.captured(1)));
    }
    return entries;
}

} // namespace talvora
