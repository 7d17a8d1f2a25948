/*
 * Talks to the model hub over blocking HTTP for one download. resolveRevision turns a revision
 * into a commit id, and listFiles reads the recursive file tree at a revision page by page into
 * HubEntry records; fileUrl gives each file's address. Both calls go through getBounded, which
 * holds every 200 body to a byte budget and to the call's deadline and passes on the cancel flag.
 * failFor turns any failing answer into a DownloadError, and entryOf checks each listing entry
 * field by field so every file carries an id it can be checked against.
 */
#include "speech/ModelHubClient.h"

#include "speech/DownloadError.h"

#include <QRegularExpression>
#include <algorithm>
#include <climits>
#include <cstdint>
#include <nlohmann/json.hpp>

namespace talvora {

namespace {

constexpr int kApiTimeoutMs = 30000;

// The short reason shown after an HTTP status in an error: 503 gives "server error", while a 302
// or a 400 falls to "unexpected answer".
std::string statusText(int status) {
    switch (status) {
    case 401: return "unauthorized";
    case 403: return "forbidden";
    case 404: return "not found";
    case 429: return "too many requests";
    default: return status >= 500 ? "server error" : "unexpected answer";
    }
}

// The checks run in order: a cancel wins over everything, then a passed deadline, then a transport
// failure (status 0, or a 200 with an error set), and only then the HTTP status, which the error
// keeps as a number. The deadline is shown in seconds, so 120000 ms reads "120 s".
[[noreturn]] void failFor(const HttpResult& r, const std::string& what, int deadlineMs) {
    if (r.cancelled) throw DownloadError("Talvora", DownloadError::cancelled, "Download cancelled");
    if (r.pastDeadline)
        throw DownloadError("Network", static_cast<int>(r.error),
                            what + ": No complete answer within " +
                                QString::number(deadlineMs / 1000.0).toStdString() + " s");
    if (r.status == 0 || r.status == 200) // no answer, or a 200 whose body broke off
        throw DownloadError("Network", static_cast<int>(r.error), what + ": " + r.errorString.toStdString());
    throw DownloadError("Talvora", DownloadError::httpStatus,
                        what + ": HTTP " + std::to_string(r.status) + " (" + statusText(r.status) + ")", r.status);
}

// Each "/"-separated piece is encoded on its own, so the slashes stay path separators: "org/my
// model" becomes "org/my%20model". An empty path gives an empty result.
std::string encodeSegments(const std::string& path) {
    std::string out;
    size_t start = 0;
    while (true) {
        size_t slash = path.find('/', start);
        std::string piece = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        out += QUrl::toPercentEncoding(QString::fromStdString(piece)).toStdString();
        if (slash == std::string::npos) break;
        out += '/';
        start = slash + 1;
    }
    return out;
}

[[noreturn]] void invalidListing(const std::string& repoId) {
    throw DownloadError("Talvora", DownloadError::invalidListing, "Invalid file listing for " + repoId);
}

// A size field: a non-negative integer, else absent (a wrong-typed size is no size).
std::optional<int64_t> sizeOf(const nlohmann::json& object, const char* key) {
    // The JSON parser stores non-negative integers as unsigned, so that case comes first, and one
    // above INT64_MAX counts as absent. Negative and floating-point sizes are absent too.
    auto it = object.find(key);
    if (it == object.end()) return std::nullopt;
    if (it->is_number_unsigned())
        return it->get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX) ? std::optional<int64_t>(it->get<int64_t>())
                                                                       : std::nullopt;
    if (it->is_number_integer() && it->get<int64_t>() >= 0) return it->get<int64_t>();
    return std::nullopt;
}

// A hex digest of the given length, in lower case; none when the text is not one.
std::optional<std::string> lowerHex(std::string text, size_t length) {
    // The length is checked first, and upper-case A-F is lowered along the way. At length 4,
    // "AB12" gives "ab12", while a 'g' anywhere gives none.
    if (text.size() != length) return std::nullopt;
    for (char& c : text) {
        if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
    }
    return text;
}

// One entry of the listing; every field that is present must have its type.
HubEntry entryOf(const nlohmann::json& item, const std::string& repoId) {
    if (!item.is_object()) invalidListing(repoId);
    auto path = item.find("path");
    if (path == item.end() || !path->is_string()) invalidListing(repoId);
    HubEntry entry;
    entry.path = path->get<std::string>();
    auto gitOid = item.find("oid");
    if (gitOid != item.end() && !gitOid->is_string()) invalidListing(repoId);
    auto type = item.find("type");
    if (type != item.end() && !type->is_string()) invalidListing(repoId);
    // An entry without a type is taken as a file. Any other type is not a file, so it is excused
    // from the id checks below.
    entry.isFile = type == item.end() || type->get<std::string>() == "file";
    entry.size = sizeOf(item, "size");
    // A listed id that is not one we can check the file against makes the listing invalid: every
    // file is checked against what its entry gives.
    auto lfs = item.find("lfs");
    if (lfs != item.end() && lfs->is_object()) {
        auto oidField = lfs->find("oid");
        if (oidField != lfs->end()) {
            if (!oidField->is_string()) invalidListing(repoId);
            std::string oid = oidField->get<std::string>();
            // The prefix is dropped when present, so the prefixed digest and the bare 64 digits
            // give the same result.
            if (oid.rfind("sha256:", 0) == 0) oid = oid.substr(7);
            entry.sha256 = lowerHex(oid, 64);
            // Only a file must have a usable digest; a non-file's bad one is simply left absent.
            if (!entry.sha256 && entry.isFile) invalidListing(repoId);
        }
        if (auto size = sizeOf(*lfs, "size")) entry.size = size;
    } else if (gitOid != item.end() && entry.isFile) {
        // This branch runs only for files with no large-file object; an lfs field that is not an
        // object counts as none.
        entry.gitBlobId = lowerHex(gitOid->get<std::string>(), 40);
        if (!entry.gitBlobId) invalidListing(repoId);
    }
    return entry;
}

} // namespace

bool isSafeRelativePath(const std::string& path) {
    // Empty paths, absolute paths and paths over 1024 bytes are refused before the per-character
    // scan.
    if (path.empty() || path.size() > 1024 || path.front() == '/') return false;
    for (unsigned char c : path)
        if (c == '\\' || c < 0x20 || c == 0x7f) return false;
    size_t start = 0;
    while (true) {
        size_t slash = path.find('/', start);
        std::string piece = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        // Each piece between slashes is checked, so "a//b", a trailing "a/", "./a" and "a/../b"
        // are refused, while "a/b.c" passes.
        if (piece.empty() || piece == "." || piece == "..") return false;
        if (slash == std::string::npos) return true;
        start = slash + 1;
    }
}

ModelHubClient::ModelHubClient(BlockingHttp& http, QUrl base, int64_t maxAnswerBytes, const std::atomic<bool>* cancel,
                               int deadlineMs)
    : http_(http), base_(std::move(base)), maxAnswerBytes_(maxAnswerBytes), cancel_(cancel), deadlineMs_(deadlineMs) {
    if (!base_.path().endsWith('/')) base_.setPath(base_.path() + '/');
}

QUrl ModelHubClient::defaultBase() { return QUrl("https://huggingface.co/"); }

QUrl ModelHubClient::apiUrl(const std::string& repoId, const std::string& tail) const {
    return base_.resolved(QUrl(QString::fromStdString("api/models/" + encodeSegments(repoId) + "/" + tail)));
}

QUrl ModelHubClient::fileUrl(const std::string& repoId, const std::string& revision, const std::string& path) const {
    return base_.resolved(QUrl(QString::fromStdString(encodeSegments(repoId) + "/resolve/" + encodeSegments(revision) +
                                                      "/" + encodeSegments(path))));
}

QDeadlineTimer ModelHubClient::callDeadline() const {
    return deadlineMs_ > 0 ? QDeadlineTimer(deadlineMs_) : QDeadlineTimer(QDeadlineTimer::Forever);
}

HttpResult ModelHubClient::getBounded(const QUrl& url, int64_t& budget, bool& tooLarge,
                                      const QDeadlineTimer& deadline) {
    QByteArray body;
    tooLarge = false;
    // Only a 200 answer's body is read; any other answer is told by its status.
    auto accept = [](int status, const HttpResult&) { return status == 200; };
    // The sink draws on the caller's budget and shrinks it in place, so calls that share a budget
    // share one cap. A chunk bigger than what remains stops the transfer: with 8 MiB, a 5 MiB
    // first page leaves 3 MiB for all later pages.
    auto sink = [&](const char* data, qint64 size) {
        if (size > budget) {
            tooLarge = true;
            return false;
        }
        budget -= size;
        body.append(data, size);
        return true;
    };
    // What is left of the call's deadline; a call past it has the transfer end at once.
    const int remainingMs =
        deadline.isForever() ? 0 : static_cast<int>(std::clamp<qint64>(deadline.remainingTime(), 1, INT32_MAX));
    // A forever deadline is passed as 0. A finite one is clamped to at least 1 ms, so a deadline
    // already past stays distinct from that 0.
    HttpResult r = http_.get(url, {}, kApiTimeoutMs, cancel_, accept, sink, remainingMs);
    r.body = std::move(body);
    return r;
}

std::string ModelHubClient::resolveRevision(const std::string& repoId, const std::string& revision) {
    int64_t budget = maxAnswerBytes_;
    bool tooLarge = false;
    HttpResult r = getBounded(apiUrl(repoId, "revision/" + encodeSegments(revision)), budget, tooLarge,
                              callDeadline());
    // An oversized answer is checked before the status and reported as invalid model info rather
    // than as a network failure.
    if (tooLarge)
        throw DownloadError("Talvora", DownloadError::invalidListing,
                            "Invalid model info for " + repoId + ": larger than " + std::to_string(maxAnswerBytes_) +
                                " bytes");
    if (r.cancelled || r.status != 200 || r.error != QNetworkReply::NoError) failFor(r, "Model " + repoId, deadlineMs_);
    auto info = nlohmann::json::parse(r.body.constData(), r.body.constData() + r.body.size(), nullptr, false);
    if (info.is_discarded() || !info.is_object() || !info.contains("sha") || !info["sha"].is_string())
        throw DownloadError("Talvora", DownloadError::invalidListing, "Invalid model info for " + repoId);
    std::string sha = info["sha"].get<std::string>();
    // The commit id must be 7 to 64 lower-case hex digits; upper case is refused here.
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
    // The pages together are held to one cap.
    int64_t budget = maxAnswerBytes_;
    // And to one deadline.
    const QDeadlineTimer deadline = callDeadline();
    // At most 1000 pages are read. The loop also ends when a page has no next link, and the
    // entries of all pages are appended in order.
    for (int page = 0; page < 1000 && url.isValid(); ++page) {
        bool tooLarge = false;
        HttpResult r = getBounded(url, budget, tooLarge, deadline);
        if (tooLarge)
            throw DownloadError("Talvora", DownloadError::invalidListing,
                                "Invalid file listing for " + repoId + ": larger than " +
                                    std::to_string(maxAnswerBytes_) + " bytes");
        if (r.cancelled || r.status != 200 || r.error != QNetworkReply::NoError)
            failFor(r, "File listing of " + repoId, deadlineMs_);
        auto list = nlohmann::json::parse(r.body.constData(), r.body.constData() + r.body.size(), nullptr, false);
        if (list.is_discarded() || !list.is_array())
            throw DownloadError("Talvora", DownloadError::invalidListing, "Invalid file listing for " + repoId);
        try {
            for (const auto& item : list) entries.push_back(entryOf(item, repoId));
        } catch (const nlohmann::json::exception&) {
            // Whatever the listing holds, its faults are the downloader's own error.
            throw DownloadError("Talvora", DownloadError::invalidListing, "Invalid file listing for " + repoId);
        }
        // The next page comes from a Link header entry whose rel is next, quoted or not. Its
        // address may be relative, so it is resolved against the current page.
        auto match = nextLink.match(QString::fromLatin1(r.header("Link")));
        if (!match.hasMatch()) break;
        QUrl next = url.resolved(QUrl(match.captured(1)));
        // The next address must pass BlockingHttp's address check against the current one before
        // it is followed; otherwise the whole listing is refused.
        if (!BlockingHttp::isAllowedAddress(next, url))
            throw DownloadError("Talvora", DownloadError::invalidListing, "Invalid next page address for " + repoId);
        url = next;
    }
    return entries;
}

} // namespace talvora
