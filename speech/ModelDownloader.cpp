/*
 * Fetches a model repository from the hub into a folder, file by file, resuming partial files and
 * checking each one. download pins the main revision to one commit and lists its files. Before
 * writing anything, it refuses the whole listing if a path escapes the folder, crosses a symbolic
 * link or uses a reserved name, or if the sizes pass the bound or the free disk space. Each file
 * then counts as already intact, resumes with a Range request, or starts afresh. Its bytes go
 * through FlushingWriter into the file, bytesWritten_ and a running SHA-256, and verify checks
 * size and checksum before VerifiedFiles records the file. Every failure is thrown as a
 * DownloadError.
 */
#include "speech/ModelDownloader.h"

#include "core/AppLogger.h"
#include "speech/DownloadError.h"
#include "speech/ModelManager.h"
#include "speech/ModelRepoId.h"
#include "speech/VerifiedFiles.h"

#include <QCryptographicHash>
#include <QFile>
#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <vector>

namespace fs = std::filesystem;

namespace talvora {

namespace {

const SystemLogger& log() { return SystemLogger::forCategory("downloader"); }

// The format attribute has the compiler check the arguments against fmt, as it would for printf.
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* fmt, ...) {
    // vsnprintf cuts off any text past 2047 bytes.
    char buf[2048];
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, args);
    va_end(args);
    return buf;
}

// A missing or unreadable file counts as 0 bytes, that is, as nothing kept.
int64_t existingSize(const fs::path& p) {
    std::error_code ec;
    auto size = fs::file_size(p, ec);
    return ec ? 0 : static_cast<int64_t>(size);
}

bool insideFolder(const fs::path& folder, const fs::path& file) {
    std::error_code ec;
    // weakly_canonical resolves the parts that exist, links included, so the comparison is made on
    // where the paths lead. For example, /m/a/../../x relative to /m is ../x, and it is refused.
    fs::path base = fs::weakly_canonical(folder, ec);
    if (ec) return false;
    fs::path target = fs::weakly_canonical(file, ec);
    if (ec) return false;
    auto rel = target.lexically_relative(base);
    return !rel.empty() && *rel.begin() != "..";
}

// The first symbolic link on the way from the folder down to a listed file, when there is one.
std::optional<fs::path> linkOnTheWay(const fs::path& folder, const std::string& listedPath) {
    // Walks the listed path one component at a time. A component that does not exist ends the
    // walk, since nothing below it can be a link yet.
    fs::path at = folder;
    for (const auto& part : fs::path(listedPath)) {
        at /= part;
        std::error_code ec;
        const fs::file_status st = fs::symlink_status(at, ec);
        if (ec || !fs::exists(st)) return std::nullopt;
        if (fs::is_symlink(st)) return at;
    }
    return std::nullopt;
}

// Uses decimal megabytes: 1,500,000 bytes read "1.5 MB".
std::string megabytes(int64_t bytes) { return format("%.1f MB", static_cast<double>(bytes) / 1e6); }

// The free bytes of the disk that holds (or will hold) the folder.
std::optional<int64_t> freeBytesFor(fs::path folder) {
    std::error_code ec;
    while (!folder.empty() && !fs::exists(folder, ec)) folder = folder.parent_path();
    const fs::space_info space = fs::space(folder.empty() ? fs::path(".") : folder, ec);
    if (ec) return std::nullopt;
    return static_cast<int64_t>(space.available);
}

std::string sha256Of(const fs::path& p) {
    QFile f(QString::fromStdString(p.string()));
    // A file that cannot be opened or read yields an empty string.
    if (!f.open(QIODevice::ReadOnly)) return {};
    QCryptographicHash hash(QCryptographicHash::Sha256);
    if (!hash.addData(&f)) return {};
    return hash.result().toHex().toStdString();
}

// The git blob id of a file: the SHA-1 of "blob <size>\0" followed by its bytes.
std::string gitBlobIdOf(const fs::path& p) {
    QFile f(QString::fromStdString(p.string()));
    if (!f.open(QIODevice::ReadOnly)) return {};
    QCryptographicHash hash(QCryptographicHash::Sha1);
    // For example, a 5-byte file is hashed as "blob 5", a zero byte, and then its 5 bytes.
    hash.addData(QByteArray("blob ") + QByteArray::number(f.size()) + '\0');
    if (!hash.addData(&f)) return {};
    return hash.result().toHex().toStdString();
}

// What the listing gives to check a file against: its SHA-256, else its git blob id.
const std::optional<std::string>& listedChecksum(const HubEntry& entry) {
    return entry.sha256 ? entry.sha256 : entry.gitBlobId;
}

std::string checksumOf(const HubEntry& entry, const fs::path& p) { return entry.sha256 ? sha256Of(p) : gitBlobIdOf(p); }

// Adds the first `bytes` bytes of a file to the hash (the part a resumed download keeps).
bool hashPrefix(const fs::path& p, int64_t bytes, QCryptographicHash& hash) {
    QFile f(QString::fromStdString(p.string()));
    if (!f.open(QIODevice::ReadOnly)) return false;
    // Reads in 1 MiB chunks. A read that ends before `bytes` are hashed, as on a shorter file,
    // returns false.
    std::vector<char> buf(1 << 20);
    while (bytes > 0) {
        qint64 n = f.read(buf.data(), std::min<int64_t>(bytes, static_cast<int64_t>(buf.size())));
        if (n <= 0) return false;
        hash.addData(QByteArrayView(buf.data(), n));
        bytes -= n;
    }
    return true;
}

// Holds up to flushBytes in memory and appends them to the file in one write; what it writes also
// goes into the file's hash, when one is kept.
class FlushingWriter {
public:
    // The writer borrows the file, the counter and the hash; the caller closes the file.
    FlushingWriter(std::FILE* file, std::atomic<int64_t>& counter, QCryptographicHash* hash)
        : file_(file), counter_(counter), hash_(hash) {
        buffer_.reserve(ModelDownloader::flushBytes);
    }
    bool take(const char* data, int64_t size) {
        while (size > 0) {
            // A chunk larger than the room left is split: the part that fits fills the buffer,
            // which is flushed, and the rest starts the next buffer.
            int64_t room = ModelDownloader::flushBytes - static_cast<int64_t>(buffer_.size());
            int64_t n = std::min(room, size);
            buffer_.insert(buffer_.end(), data, data + n);
            data += n;
            size -= n;
            if (static_cast<int64_t>(buffer_.size()) == ModelDownloader::flushBytes && !flush()) return false;
        }
        return true;
    }
    bool flush() {
        if (buffer_.empty()) return true;
        size_t n = std::fwrite(buffer_.data(), 1, buffer_.size(), file_);
        // Every write is followed by fflush, so the counter and the hash advance only for bytes
        // handed to the system.
        if (n != buffer_.size() || std::fflush(file_) != 0) {
            failed_ = true;
            return false;
        }
        // The count orders no other memory, so a relaxed add is enough.
        counter_.fetch_add(static_cast<int64_t>(n), std::memory_order_relaxed);
        // Hashing after a successful write keeps the hash equal to what the file holds.
        if (hash_) hash_->addData(QByteArrayView(buffer_.data(), static_cast<qsizetype>(n)));
        buffer_.clear();
        return true;
    }
    bool failed() const { return failed_; }

private:
    std::FILE* file_;
    std::atomic<int64_t>& counter_;
    QCryptographicHash* hash_;
    std::vector<char> buffer_;
    bool failed_ = false;
};

} // namespace

ModelDownloader::ModelDownloader(QUrl hubBase) : ModelDownloader(std::move(hubBase), Limits{}) {}
ModelDownloader::ModelDownloader(QUrl hubBase, Limits limits) : hubBase_(std::move(hubBase)), limits_(limits) {}

// Only the first component is compared: "a/b" is checked as "a", and a path with no slash is
// checked whole.
bool ModelDownloader::isReservedName(const std::string& listedPath) {
    const std::string first = listedPath.substr(0, listedPath.find('/'));
    for (const char* name :
         {ModelManager::markerName, expectedBytesFileName, VerifiedFiles::fileName, VerifiedFiles::temporaryFileName})
        if (first == name) return true;
    return false;
}

void ModelDownloader::checkCancelled() const {
    if (cancelled_.load()) throw DownloadError("Talvora", DownloadError::cancelled, "Download cancelled");
}

void ModelDownloader::download(const std::string& repoId, const fs::path& destination) {
    if (!isValidRepoId(repoId))
        throw DownloadError("Talvora", DownloadError::invalidRepoId, "Invalid repo ID: " + repoId);

    BlockingHttp http;
    ModelHubClient hub(http, hubBase_, limits_.apiAnswerBytes, &cancelled_, limits_.apiDeadlineMs);
    // Resolving main to one commit makes every file URL below name the same version, even if the
    // branch moves in the meantime.
    const std::string commit = hub.resolveRevision(repoId, "main");
    std::vector<HubEntry> files;
    for (auto& entry : hub.listFiles(repoId, commit))
        if (entry.isFile) files.push_back(std::move(entry));

    // Every listed path must stay inside the model folder, clear of the names kept there for the
    // download's own use, before anything is written.
    for (const auto& entry : files) {
        // The link check runs first on paths that pass the shape test, so a link gets its own
        // error naming it rather than the generic listing error.
        if (isSafeRelativePath(entry.path)) {
            if (const auto link = linkOnTheWay(destination, entry.path)) {
                std::error_code ec;
                const fs::path target = fs::read_symlink(*link, ec);
                throw DownloadError("Talvora", DownloadError::linkInFolder,
                                    "The model folder holds a symbolic link at " +
                                        link->lexically_relative(destination).string() + " (to " + target.string() +
                                        "), which the download does not follow: remove it and download again");
            }
        }
        // The second isSafeRelativePath call catches the paths that the link check skipped.
        if (!isSafeRelativePath(entry.path) || !insideFolder(destination, destination / entry.path))
            throw DownloadError("Talvora", DownloadError::invalidListing,
                                "Invalid file path in listing: " + entry.path);
        if (isReservedName(entry.path))
            throw DownloadError("Talvora", DownloadError::invalidListing,
                                "Invalid file path in listing: " + entry.path +
                                    " (a name the download keeps for its own use)");
    }

    int64_t total = 0;
    for (const auto& entry : files) {
        // Sizes missing from the listing count as 0 here; an addition that would overflow int64_t
        // rejects the listing.
        if (__builtin_add_overflow(total, entry.size.value_or(0), &total))
            throw DownloadError("Talvora", DownloadError::invalidListing,
                                "Invalid file listing for " + repoId + ": the listed sizes add up past " +
                                    std::to_string(INT64_MAX) + " bytes");
    }
    // The whole download is bounded before it starts: by what the catalogue says the model takes,
    // and by the disk.
    const int64_t bound =
        limits_.catalogueBytes > 0 ? limits_.catalogueBytes + limits_.catalogueBytes / 4 : limits_.unlistedFileBytes;
    if (total > bound)
        throw DownloadError("Talvora", DownloadError::invalidListing,
                            "Invalid file listing for " + repoId + ": its files add up to " + megabytes(total) +
                                ", more than " +
                                (limits_.catalogueBytes > 0
                                     ? "the " + megabytes(limits_.catalogueBytes) + " the catalogue gives for the model"
                                     : "a model may take (" + megabytes(bound) + ")"));
    // Each file's existing bytes count up to its listed size; files without a listed size add
    // nothing.
    int64_t present = 0; // of the listed files, the bytes a resume keeps
    for (const auto& entry : files)
        if (entry.size) present += std::min(existingSize(destination / entry.path), *entry.size);
    // The disk must hold the missing bytes plus a margin: a total of 1000 MB with 400 MB present
    // needs 600 MB plus freeSpaceMarginBytes free. When the free space cannot be read, no check is
    // made.
    if (const auto free = freeBytesFor(destination); free && *free < total - present + freeSpaceMarginBytes)
        throw DownloadError("Talvora", DownloadError::notEnoughSpace,
                            "Not enough free space for " + repoId + ": the download needs " +
                                megabytes(total - present) + " more, and " + megabytes(*free) +
                                " are free on the disk of " + destination.string());
    // Files without a listed size share what the bound leaves above the listed total; each one's
    // limit is what remains of that room.
    int64_t unlistedRoom = bound - total; // what files listed without a size may take together

    totalExpectedBytes_.store(total);
    bytesWritten_.store(0);
    log().send(AppLogLevel::info,
               format("download: %ld files, %" PRId64 " bytes expected", static_cast<long>(files.size()), total));

    // Files checked by an earlier attempt are not read again while they stay as they were.
    std::error_code folderError;
    fs::create_directories(destination, folderError);
    // The expected total is noted in the folder so that partialDownload can report it for an
    // unfinished download.
    std::ofstream(destination / expectedBytesFileName, std::ios::trunc) << total << "\n";
    VerifiedFiles verified(destination);
    for (const auto& entry : files) {
        // Cancellation is checked between files; during a transfer, the HTTP client watches the
        // same flag.
        checkCancelled();
        fs::path dest = destination / entry.path;
        std::error_code ec;
        fs::create_directories(dest.parent_path(), ec);

        int64_t existing = existingSize(dest);
        int64_t expected = entry.size.value_or(0);
        // A file is skipped only when its listed size is positive, its length matches that size
        // exactly, and isIntact accepts its content.
        if (expected > 0 && existing == expected && isIntact(entry, dest, verified)) {
            // The skipped file's size is passed to add, just like bytes that have been fetched.
            add(expected);
            log().send(AppLogLevel::debug, format("download: skipping %s (%" PRId64 " bytes, already complete)",
                                                  entry.path.c_str(), expected));
            continue;
        }
        if (expected > 0 && existing >= expected) {
            // Longer than listed, or the listed length with the wrong content: start afresh.
            fs::remove(dest, ec);
            existing = 0;
        }
        QUrl url = hub.fileUrl(repoId, commit, entry.path);
        if (!url.isValid()) {
            log().send(AppLogLevel::error,
                       format("download: skipping invalid URL: %s", url.toString().toStdString().c_str()));
            throw DownloadError("Talvora", DownloadError::invalidListing, "Invalid download address for " + entry.path);
        }
        // Only a file shorter than a positive listed size resumes: 300 of 1000 bytes resumes at
        // 300. A file listed without a size always starts at 0.
        int64_t resume = (expected > 0 && existing > 0 && existing < expected) ? existing : 0;
        // add(resume) is balanced by add(-resume) if the kept bytes are later discarded, here or
        // in downloadFile.
        add(resume);
        if (resume != 0)
            log().send(AppLogLevel::info, format("download: resuming %s from %" PRId64 "/%" PRId64, entry.path.c_str(),
                                                 existing, expected));
        // The file is hashed as it is written (a resumed file: its kept part once, then the rest).
        QCryptographicHash hash(QCryptographicHash::Sha256);
        // Only SHA-256 entries are hashed while being written; verify computes a git blob id from
        // the finished file.
        QCryptographicHash* hashing = entry.sha256 ? &hash : nullptr;
        // A file with no listed size may take what is left of unlistedRoom.
        const int64_t sizeLimit = entry.size.value_or(unlistedRoom);
        if (downloadFile(http, url, dest, resume, sizeLimit, entry.path, hashing) == FileOutcome::restartFromZero) {
            // The server had nothing past our bytes although the file is short of its listed
            // size: the partial file does not belong to this version. Fetch it whole.
            add(-resume);
            fs::remove(dest, ec);
            if (hashing) hash.reset();
            // The retry's outcome is not examined; verify below rejects a file that is still
            // wrong.
            downloadFile(http, url, dest, 0, sizeLimit, entry.path, hashing);
        }
        if (!entry.size) unlistedRoom -= existingSize(dest);
        verify(entry, dest, hashing ? hash.result().toHex().toStdString() : std::string());
        // verify throws on any mismatch, so only a file that passed is recorded as verified.
        if (const auto& checksum = listedChecksum(entry)) verified.recordVerified(entry.path, *checksum);
    }
    log().send(AppLogLevel::info, format("download: complete, %" PRId64 " bytes", bytesWritten()));
}

// Reports how much of a download sits in a folder: the sizes of all regular files except the
// reserved notes, plus the expected total when the note holds a positive number. It returns no
// result for a missing folder or for one with no such file.
std::optional<ModelDownloader::Partial> ModelDownloader::partialDownload(const fs::path& folder) {
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) return std::nullopt;
    Partial partial;
    bool anyFile = false;
    fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        std::error_code fileEc;
        if (!it->is_regular_file(fileEc)) continue;
        const fs::path rel = it->path().lexically_relative(folder);
        // generic_string gives '/' separators, the form that isReservedName splits on.
        if (isReservedName(rel.generic_string())) continue; // our own notes
        anyFile = true;
        const auto size = it->file_size(fileEc);
        if (!fileEc) partial.bytes += static_cast<int64_t>(size);
    }
    int64_t expected = 0;
    if (std::ifstream in(folder / expectedBytesFileName); in >> expected && expected > 0)
        partial.expectedBytes = expected;
    if (!anyFile) return std::nullopt;
    return partial;
}

bool ModelDownloader::isIntact(const HubEntry& entry, const fs::path& dest, VerifiedFiles& verified) {
    const auto& checksum = listedChecksum(entry);
    // An entry without any listed checksum passes on its length alone. A record already made for
    // this checksum means the file is not read again.
    if (!checksum || verified.isVerified(entry.path, *checksum)) return true;
    // Complete on disk but never checked here (placed by hand, or an older attempt): hash it once.
    if (checksumOf(entry, dest) != *checksum) return false;
    verified.recordVerified(entry.path, *checksum);
    return true;
}

void ModelDownloader::verify(const HubEntry& entry, const fs::path& dest, const std::string& writtenHash) {
    // A file short of its listed size is kept so that the next attempt can resume it; a file that
    // is longer is removed.
    int64_t actual = existingSize(dest);
    if (entry.size && actual != *entry.size) {
        std::error_code ec;
        if (actual > *entry.size) fs::remove(dest, ec);
        throw DownloadError("Talvora", DownloadError::sizeMismatch,
                            format("Size mismatch for %s: expected %" PRId64 " bytes, got %" PRId64, entry.path.c_str(),
                                   *entry.size, actual));
    }
    // A file that fails its check goes, so that the next attempt fetches it whole rather than
    // resuming or keeping bytes that do not belong to this version.
    const bool wrongSha = entry.sha256 && writtenHash != *entry.sha256;
    const bool wrongBlob = !entry.sha256 && entry.gitBlobId && gitBlobIdOf(dest) != *entry.gitBlobId;
    if (wrongSha || wrongBlob) {
        std::error_code ec;
        fs::remove(dest, ec);
        throw DownloadError("Talvora", DownloadError::hashMismatch,
                            "Checksum mismatch for " + entry.path + (wrongSha ? " (SHA-256)" : " (git blob id)"));
    }
}

// Fetches one file through http.get. accept sees the status and headers before any body and
// decides whether and how to open the file, and sink takes each body chunk. It returns
// restartFromZero when the server has nothing past the offset (416) or answers 206 with a range
// that starts elsewhere; every other failure throws.
ModelDownloader::FileOutcome ModelDownloader::downloadFile(BlockingHttp& http, const QUrl& url, const fs::path& dest,
                                                           int64_t resumeOffset, int64_t sizeLimit,
                                                           const std::string& displayPath, QCryptographicHash* hash) {
    QList<QPair<QByteArray, QByteArray>> headers;
    // An open-ended range such as "bytes=300-" asks for everything from the offset onward.
    if (resumeOffset > 0)
        headers.append(
            {"Range", QByteArray("bytes=") + QByteArray::number(static_cast<qlonglong>(resumeOffset)) + "-"});

    std::FILE* file = nullptr;
    std::unique_ptr<FlushingWriter> writer;
    bool openFailed = false;
    bool sawRangeNotSatisfiable = false;
    bool overLimit = false;
    int64_t held = 0; // what the file holds: the kept part when appending, then the body so far

    auto accept = [&](int status, const HttpResult& head) -> bool {
        bool append = false;
        // A 416 to a range request means nothing lies past our offset, so the caller restarts the
        // file from 0.
        if (status == 416 && resumeOffset > 0) {
            log().send(AppLogLevel::info, "download: server returned 416, file already complete");
            sawRangeNotSatisfiable = true;
            return false;
        }
        if (status == 206 && resumeOffset > 0) {
            // Append only when the answer really starts where our bytes end.
            QByteArray range = head.header("Content-Range");
            // With offset 300, the answer must say "bytes 300-"; anything else leaves the file
            // untouched.
            QByteArray expect = "bytes " + QByteArray::number(static_cast<qlonglong>(resumeOffset)) + "-";
            append = range.startsWith(expect);
            if (!append) return false;
            // The kept bytes go into the hash first, so the final hash covers the whole file.
            if (hash && !hashPrefix(dest, resumeOffset, *hash)) {
                openFailed = true; // the kept part cannot be read back
                return false;
            }
        } else if (status == 200 || status == 206) {
            // A full body replaces the file, so the add credit given for its kept part is
            // withdrawn.
            if (resumeOffset > 0) add(-resumeOffset); // the server ignored the range
            std::error_code ec;
            fs::remove(dest, ec);
        } else {
            return false; // any other status writes nothing into the file
        }
        file = std::fopen(dest.c_str(), append ? "ab" : "wb");
        if (!file) {
            openFailed = true;
            return false;
        }
        writer = std::make_unique<FlushingWriter>(file, bytesWritten_, hash);
        held = append ? resumeOffset : 0;
        return true;
    };
    auto sink = [&](const char* data, qint64 size) {
        // The limit is checked before writing. With sizeLimit 1000, 950 bytes held and a 100-byte
        // chunk, nothing of the chunk is written and the transfer stops.
        if (size > sizeLimit - held) {
            overLimit = true; // none of it is written
            return false;
        }
        held += size;
        return writer->take(data, size);
    };

    HttpResult result = http.get(url, headers, limits_.fileSilenceMs, &cancelled_, accept, sink);
    bool flushed = true;
    // The buffered tail is written only when the transfer ended normally.
    if (writer && !result.cancelled && !result.sinkFailed && result.error == QNetworkReply::NoError)
        flushed = writer->flush();
    bool writeFailed = (writer && writer->failed()) || !flushed;
    // A failed fclose counts as a write failure only when the transfer itself reported no error,
    // so it does not hide a network error.
    if (file && std::fclose(file) != 0 && !result.cancelled)
        writeFailed = writeFailed || result.error == QNetworkReply::NoError;

    // Cancellation is reported before any other outcome, then an overrun, then the local file
    // errors, then the network's.
    if (result.cancelled) throw DownloadError("Talvora", DownloadError::cancelled, "Download cancelled");
    if (overLimit) {
        std::error_code ec;
        fs::remove(dest, ec);
        throw DownloadError("Talvora", DownloadError::sizeMismatch,
                            format("Download of %s stopped: the server sent more than %" PRId64 " bytes",
                                   displayPath.c_str(), sizeLimit));
    }
    if (openFailed)
        throw DownloadError("Talvora", DownloadError::cannotOpenFile, "Cannot open file for writing: " + dest.string());
    if (writeFailed)
        throw DownloadError("Talvora", DownloadError::writeFailed,
                            "Write failed: " + dest.string() + ": " + std::strerror(errno ? errno : EIO));
    if (sawRangeNotSatisfiable) return FileOutcome::restartFromZero;
    if (result.stalled)
        throw DownloadError("Network", static_cast<int>(result.error),
                            "Download of " + displayPath + " stopped: the hub stopped sending (" +
                                result.errorString.toStdString() + ")");
    // A status of 0, or a network error once the file was opened, ends in a Network error.
    if (result.status == 0 || (writer && result.error != QNetworkReply::NoError))
        throw DownloadError("Network", static_cast<int>(result.error),
                            "Download of " + displayPath + " failed: " + result.errorString.toStdString());
    if (!writer) {
        // Reaching this point, a 206 without a writer can only be a Content-Range that did not
        // start at our offset.
        if (result.status == 206) return FileOutcome::restartFromZero; // a range that does not start at our offset
        // Any other status, such as 404 or 401, becomes an httpStatus error that carries the
        // status.
        std::string reason = result.status == 404 ? " (not found)" : result.status == 401 ? " (unauthorized)" : "";
        throw DownloadError("Talvora", DownloadError::httpStatus,
                            "Download of " + displayPath + " failed: HTTP " + std::to_string(result.status) + reason,
                            result.status);
    }
    return FileOutcome::done;
}

} // namespace talvora
