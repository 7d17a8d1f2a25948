/*
 * Drives ModelDownloader end to end against FakeModelHub and ad hoc LoopbackHttpServer handlers,
 * and checks BlockingHttp's handling of short bodies. Each download runs on a std::async worker
 * while the test thread keeps processing Qt events, through runDownload or an inline copy of it.
 * The tests check files on disk, DownloadError codes and exact messages, byte counters, and the
 * requests each server recorded. Most tests build a fresh downloader for every attempt and reuse
 * the fixture's temporary folder, so a second attempt sees whatever the first one left on disk.
 */
#include "FakeModelHub.h"
#include "speech/BlockingHttp.h"
#include "speech/DownloadError.h"
#include "speech/ModelDownloader.h"
#include "speech/ModelManager.h"
#include "support/Harness.h"

#include <QCryptographicHash>
#include <QTemporaryDir>
#include <fstream>
#include <functional>
#include <future>
#include <gtest/gtest.h>
#include <thread>

namespace fs = std::filesystem;
using namespace talvora;
using talvora::test::FakeModelHub;

namespace {

// Fills size bytes from a xorshift sequence seeded by seed. The same pair always gives the same
// bytes, and two seeds give different bytes of equal length, which the stale-file and wrong-hash
// cases depend on.
QByteArray pattern(int size, int seed) {
    QByteArray b(size, Qt::Uninitialized);
    uint32_t x = 2463534242u + seed;
    for (int i = 0; i < size; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b[i] = static_cast<char>(x & 0xff);
    }
    return b;
}

// Reads the whole file as raw bytes. A file that cannot be opened reads as empty.
QByteArray readFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return QByteArray::fromStdString(std::string(std::istreambuf_iterator<char>(in), {}));
}

// Creates the parent folders first, so a test can plant a partial or stale file under sub/ before
// the first download.
void writeFile(const fs::path& p, const QByteArray& bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary).write(bytes.constData(), bytes.size());
}

// Runs the blocking download on a worker thread while this thread keeps its event loop turning.
struct Outcome {
    bool ok = false;
    int code = 0;
    std::string domain, message;
};
// Catches only DownloadError. Any other exception thrown by download() is rethrown by fut.get()
// and fails the test, which the wrong-type listing test relies on.
Outcome runDownload(ModelDownloader& d, const std::string& repo, const fs::path& dest) {
    auto fut = std::async(std::launch::async, [&] {
        Outcome o;
        try {
            d.download(repo, dest);
            o.ok = true;
        } catch (const DownloadError& e) {
            o.code = e.code();
            o.domain = e.domain();
            o.message = e.what();
        }
        return o;
    });
    while (fut.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready) QCoreApplication::processEvents();
    return fut.get();
}

// Counts CDN requests for one file by the exact "/blobs/<path>" form that the hub's resolve
// redirect produces.
int countFileRequests(const FakeModelHub& hub, const std::string& path) {
    int n = 0;
    for (const auto& r : hub.cdnRequests())
        if (r.path == QByteArray::fromStdString("/blobs/" + path)) ++n;
    return n;
}

// Each test gets a fresh temporary folder and a hub serving "owner/model". dest() is a subfolder
// of that folder, so a path escaping it can still be looked for inside tmp.
class ModelDownloaderTest : public ::testing::Test {
protected:
    QTemporaryDir tmp;
    fs::path dest() const { return fs::path(tmp.path().toStdString()) / "owner_model"; }
    FakeModelHub hub;
};

} // namespace

// With a page size of 2, the three files plus the hub's "sub" folder take two tree pages, so the
// second page is reached only through the Link header. The middle file is listed with an lfs
// SHA-256, and the other two with git blob ids.
TEST_F(ModelDownloaderTest, DownloadsEveryListedFileAcrossPagesAndRedirects) {
    hub.setFile("config.json", {pattern(500, 1)});
    hub.setFile("model.safetensors", {pattern(600000, 2), FakeModelHub::Mode::normal, /*listSha*/ true});
    hub.setFile("sub/tokenizer_config.json", {pattern(262145, 3)});
    hub.setPageSize(2);
    ModelDownloader d(QUrl(hub.baseUrl()));
    Outcome o = runDownload(d, "owner/model", dest());
    ASSERT_TRUE(o.ok) << o.message;
    EXPECT_EQ(readFile(dest() / "config.json"), pattern(500, 1));
    EXPECT_EQ(readFile(dest() / "model.safetensors"), pattern(600000, 2));
    EXPECT_EQ(readFile(dest() / "sub/tokenizer_config.json"), pattern(262145, 3));
    EXPECT_FALSE(fs::exists(dest() / "sub" / "sub")); // the directory entry creates nothing
    // 500 + 600000 + 262145 = 862645, counted from the listing before any byte is written.
    EXPECT_EQ(d.totalExpectedBytes(), 500 + 600000 + 262145);
    EXPECT_EQ(d.bytesWritten(), d.totalExpectedBytes());
    // "main" is asked once and every file comes from that one commit.
    int revisionLookups = 0, pages = 0;
    for (const auto& r : hub.apiRequests()) {
        if (r.path.endsWith("/revision/main")) ++revisionLookups;
        if (r.path.contains("/tree/")) {
            ++pages;
            EXPECT_TRUE(r.path.endsWith(QByteArray::fromStdString(hub.commit())));
        }
        if (r.path.contains("/resolve/")) {
            EXPECT_TRUE(r.path.contains(QByteArray::fromStdString("/resolve/" + hub.commit() + "/")));
        }
    }
    EXPECT_EQ(revisionLookups, 1);
    EXPECT_EQ(pages, 2); // 4 entries (3 files + 1 folder) in pages of 2
}

// Both files already match their listing, one by blob id and one by SHA-256, so the CDN sees no
// request. bytesWritten still counts them: 5000 + 7000 = 12000.
TEST_F(ModelDownloaderTest, CompleteFilesCostNoRequest) {
    hub.setFile("a.bin", {pattern(5000, 4)});
    hub.setFile("b.bin", {pattern(7000, 5), FakeModelHub::Mode::normal, true});
    writeFile(dest() / "a.bin", pattern(5000, 4));
    writeFile(dest() / "b.bin", pattern(7000, 5));
    ModelDownloader d(QUrl(hub.baseUrl()));
    ASSERT_TRUE(runDownload(d, "owner/model", dest()).ok);
    EXPECT_TRUE(hub.cdnRequests().empty());
    EXPECT_EQ(d.bytesWritten(), 12000);
    EXPECT_EQ(d.bytesWritten(), d.totalExpectedBytes());
}

// The 1000-byte prefix is resumed with "bytes=1000-". The one CDN request shows the range was sent
// again after the redirect, since the hub's 302 does not carry it.
TEST_F(ModelDownloaderTest, ResumesAPartialFileWithRangeKeptAcrossTheRedirect) {
    hub.setFile("w.bin", {pattern(5000, 6), FakeModelHub::Mode::normal, true});
    writeFile(dest() / "w.bin", pattern(5000, 6).left(1000));
    ModelDownloader d(QUrl(hub.baseUrl()));
    Outcome o = runDownload(d, "owner/model", dest());
    ASSERT_TRUE(o.ok) << o.message;
    auto reqs = hub.cdnRequests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].header("range"), "bytes=1000-");
    EXPECT_EQ(readFile(dest() / "w.bin"), pattern(5000, 6));
    EXPECT_EQ(d.bytesWritten(), 5000);
}

// The planted 1000 bytes come from another seed, so whatever the server answers, the final file
// must equal the listed content. ignoreRange answers 200 with the whole body in one request.
// always416 refuses the ranged request, so a second, unranged request is needed.
TEST_F(ModelDownloaderTest, AnswersToARangedRequest) {
    struct Case {
        const char* name;
        FakeModelHub::Mode mode;
        int expectedRequests;
    } cases[] = {
        {"200 ignoring the range rewrites from the start", FakeModelHub::Mode::ignoreRange, 1},
        {"416 after a partial file fetches it whole again", FakeModelHub::Mode::always416, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dest());
        hub.clearRequests();
        hub.setFile("w.bin", {pattern(5000, 7), c.mode});
        writeFile(dest() / "w.bin", pattern(1000, 99)); // bytes of another version
        ModelDownloader d(QUrl(hub.baseUrl()));
        Outcome o = runDownload(d, "owner/model", dest());
        ASSERT_TRUE(o.ok) << o.message;
        EXPECT_EQ(readFile(dest() / "w.bin"), pattern(5000, 7));
        EXPECT_EQ(d.bytesWritten(), 5000);
        EXPECT_EQ(countFileRequests(hub, "w.bin"), c.expectedRequests);
    }
}

// 404 and 401 answers carry a text body. The 1200-byte prefix must be byte-for-byte the same
// afterwards: the body is not appended and the partial file is not deleted.
TEST_F(ModelDownloaderTest, FailedAnswersNeverWriteTheirBodyNorDestroyAPartialFile) {
    struct Case {
        FakeModelHub::Mode mode;
        const char* inMessage;
    } cases[] = {
        {FakeModelHub::Mode::notFound, "HTTP 404 (not found)"},
        {FakeModelHub::Mode::unauthorized, "HTTP 401"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.inMessage);
        fs::remove_all(dest());
        hub.setFile("w.bin", {pattern(5000, 8), c.mode});
        writeFile(dest() / "w.bin", pattern(5000, 8).left(1200));
        ModelDownloader d(QUrl(hub.baseUrl()));
        Outcome o = runDownload(d, "owner/model", dest());
        ASSERT_FALSE(o.ok);
        EXPECT_NE(o.message.find(c.inMessage), std::string::npos) << o.message;
        EXPECT_EQ(readFile(dest() / "w.bin"), pattern(5000, 8).left(1200));
    }
}

// a.bin succeeds, but the download still fails as a whole, and the message names the file that
// could not be fetched.
TEST_F(ModelDownloaderTest, AListedFileThatCannotBeFetchedFailsTheDownload) {
    hub.setFile("a.bin", {pattern(100, 9)});
    hub.setFile("b.bin", {pattern(100, 10), FakeModelHub::Mode::notFound});
    ModelDownloader d(QUrl(hub.baseUrl()));
    Outcome o = runDownload(d, "owner/model", dest());
    EXPECT_FALSE(o.ok);
    EXPECT_NE(o.message.find("b.bin"), std::string::npos);
}

// The aggregate fills content, mode, listSha, listSize, listedSizeOverride and dropAfter in order,
// so the server cuts the connection after 600000 of 700000 bytes.
TEST_F(ModelDownloaderTest, DroppedConnectionKeepsFlushedBytesAndTheNextAttemptResumes) {
    const QByteArray content = pattern(700000, 11);
    hub.setFile("big.bin", {content, FakeModelHub::Mode::dropMidway, true, true, -1, 600000});
    ModelDownloader first(QUrl(hub.baseUrl()));
    Outcome o = runDownload(first, "owner/model", dest());
    ASSERT_FALSE(o.ok);
    int64_t kept = static_cast<int64_t>(fs::file_size(dest() / "big.bin"));
    // What stays on disk is a whole number of flushBytes blocks, at least one, and it equals the
    // start of the content.
    EXPECT_EQ(kept % ModelDownloader::flushBytes, 0); // only whole flushes stay
    EXPECT_GE(kept, ModelDownloader::flushBytes);
    EXPECT_EQ(readFile(dest() / "big.bin"), content.left(kept));

    // Resetting the mode is needed only for the check. The hub drops 200 answers only, so the
    // ranged resume would complete anyway.
    hub.setMode("big.bin", FakeModelHub::Mode::normal);
    hub.clearRequests();
    ModelDownloader second(QUrl(hub.baseUrl()));
    o = runDownload(second, "owner/model", dest());
    ASSERT_TRUE(o.ok) << o.message;
    EXPECT_EQ(hub.cdnRequests().at(0).header("range"), "bytes=" + QByteArray::number(kept) + "-");
    EXPECT_EQ(readFile(dest() / "big.bin"), content);
    EXPECT_EQ(second.bytesWritten(), 700000);
}

// truncatedBody sends 2000 of the 4000 listed bytes, so the error is a size mismatch. With
// wrongHash the listed SHA-256 is of other bytes, so the error is a hash mismatch and the file is
// removed rather than kept for resuming.
TEST_F(ModelDownloaderTest, WrongSizeOrHashIsRejected) {
    hub.setFile("short.bin", {pattern(4000, 12), FakeModelHub::Mode::truncatedBody});
    ModelDownloader d1(QUrl(hub.baseUrl()));
    Outcome o = runDownload(d1, "owner/model", dest());
    ASSERT_FALSE(o.ok);
    EXPECT_EQ(o.code, DownloadError::sizeMismatch);

    fs::remove_all(dest());
    hub.setFile("short.bin", {pattern(4000, 12), FakeModelHub::Mode::wrongHash, true});
    ModelDownloader d2(QUrl(hub.baseUrl()));
    o = runDownload(d2, "owner/model", dest());
    ASSERT_FALSE(o.ok);
    EXPECT_EQ(o.code, DownloadError::hashMismatch);
    EXPECT_FALSE(fs::exists(dest() / "short.bin")); // a corrupt file is not kept for resuming

    // A file already on disk with the listed size but other bytes is fetched again.
    hub.setFile("short.bin", {pattern(4000, 12), FakeModelHub::Mode::normal, true});
    // Same size as listed but another seed: a size check alone would accept it, so the final
    // content check shows the bytes were hashed and fetched again.
    writeFile(dest() / "short.bin", pattern(4000, 13));
    ModelDownloader d3(QUrl(hub.baseUrl()));
    ASSERT_TRUE(runDownload(d3, "owner/model", dest()).ok);
    EXPECT_EQ(readFile(dest() / "short.bin"), pattern(4000, 12));
}

// One bad path fails the whole listing before any file is fetched. Each entry gets its own hub, so
// no listing from an earlier entry remains.
TEST_F(ModelDownloaderTest, HostilePathsInTheListingWriteNothing) {
    const char* hostile[] = {
        R"({"type":"file","path":"../escape.bin","size":3})", R"({"type":"file","path":"/etc/passwd","size":3})",
        R"({"type":"file","path":"a//b","size":3})",          R"({"type":"file","path":"a\\b","size":3})",
        R"({"type":"file","path":"sub/./x","size":3})",
    };
    for (const char* entry : hostile) {
        SCOPED_TRACE(entry);
        FakeModelHub evil;
        evil.setFile("ok.bin", {pattern(10, 14)});
        evil.addListingEntry(entry);
        ModelDownloader d(QUrl(evil.baseUrl()));
        Outcome o = runDownload(d, "owner/model", dest());
        ASSERT_FALSE(o.ok);
        EXPECT_EQ(o.code, DownloadError::invalidListing);
        EXPECT_NE(o.message.find("Invalid"), std::string::npos);
        EXPECT_TRUE(evil.cdnRequests().empty());
    }
    // The ../ entry would land beside dest(), inside the temporary folder, so that is where its
    // absence is checked.
    EXPECT_FALSE(fs::exists(dest().parent_path() / "escape.bin"));
}

// The model folder's own notes (the completion marker above all: a listed one would make a download
// cut off after it count as installed) are never taken from a listing.
TEST_F(ModelDownloaderTest, NamesKeptForTheDownloadsOwnUseAreRefusedInAListing) {
    // Each reserved name is listed as a one-byte file, next to weights.bin, which would fail with
    // 404. The listing must be refused before any fetch, so no completion marker can be written.
    for (const char* name :
         {".download-complete", ".download-size", ".verified-files", ".verified-files.tmp", ".download-complete/x"}) {
        SCOPED_TRACE(name);
        fs::remove_all(dest());
        FakeModelHub evil;
        evil.setFile(name, {QByteArray("x")});
        evil.setFile("weights.bin", {pattern(100, 17), FakeModelHub::Mode::notFound}); // the cut that follows
        ModelDownloader d(QUrl(evil.baseUrl()));
        Outcome o = runDownload(d, "owner/model", dest());
        ASSERT_FALSE(o.ok);
        EXPECT_EQ(o.code, DownloadError::invalidListing);
        EXPECT_EQ(o.message, std::string("Invalid file path in listing: ") + name +
                                 " (a name the download keeps for its own use)");
        EXPECT_TRUE(evil.cdnRequests().empty());
        EXPECT_FALSE(fs::exists(dest() / ModelManager::markerName));
    }
}

// A transfer never makes a file larger than its listing says (or, without a listed size, than the
// stated cap): it stops as the bytes pass it, and the file goes.
TEST_F(ModelDownloaderTest, ATransferStopsOnceItPassesTheListedSize) {
    const QByteArray served = pattern(600000, 18);
    struct Case {
        const char* name;
        qint64 listedSize; // -1: none listed
        qint64 keptOnDisk; // a partial file that the download resumes
        qint64 unlistedCap;
        bool fits;
    } cases[] = {
        {"longer than listed", 4000, 0, 1 << 30, false},
        {"a resumed file running past its listed size", 4000, 1000, 1 << 30, false},
        {"no listed size, past the cap", -1, 0, 100000, false},
        {"no listed size, exactly the cap", -1, 0, 600000, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dest());
        FakeModelHub::File f{served};
        f.listSize = c.listedSize >= 0;
        f.listedSizeOverride = c.listedSize;
        f.listOid = false;
        hub.setFile("w.bin", f);
        if (c.keptOnDisk) writeFile(dest() / "w.bin", served.left(c.keptOnDisk));
        ModelDownloader::Limits limits;
        limits.unlistedFileBytes = c.unlistedCap;
        ModelDownloader d(QUrl(hub.baseUrl()), limits);
        Outcome o = runDownload(d, "owner/model", dest());
        if (c.fits) {
            ASSERT_TRUE(o.ok) << o.message;
            EXPECT_EQ(readFile(dest() / "w.bin"), served);
            continue;
        }
        ASSERT_FALSE(o.ok);
        EXPECT_EQ(o.code, DownloadError::sizeMismatch);
        // The bound in the message is the listed size when there is one, and otherwise
        // Limits::unlistedFileBytes.
        const qint64 limit = c.listedSize >= 0 ? c.listedSize : c.unlistedCap;
        EXPECT_EQ(o.message,
                  "Download of w.bin stopped: the server sent more than " + std::to_string(limit) + " bytes");
        // bytesWritten may reach the limit but never pass it, and the over-long file is removed
        // from disk.
        EXPECT_LE(d.bytesWritten(), limit); // never more on disk than the file may hold
        EXPECT_FALSE(fs::exists(dest() / "w.bin"));
    }
}

// Before any file is fetched the whole download is bounded: by what the catalogue says the model
// takes (a quarter more at most, files listed without a size sharing what is left) and by the
// disk's free space. The reason is the download's error, so the user reads it before anything
// is written.
TEST_F(ModelDownloaderTest, TheWholeDownloadIsBoundedByTheCatalogueAndTheDisk) {
    // The listing may exceed the catalogue by at most a quarter. In the first case, 2000000 +
    // 600000 = 2.6 MB against 1.0 MB fails at once. In the second, 100000 allows 125000, a.bin's
    // listed 50000 leaves 75000 for the unsized w.bin, and the transfer stops there. In the third,
    // 2^50 + 600000 bytes is 1125899907.4 MB, beyond any disk.
    const struct {
        const char* name;
        int64_t catalogueBytes;
        qint64 listedA; // a.bin's listed size (its content is 50000 bytes)
        bool listB;     // w.bin (600000 bytes) listed with its size
        int code;
        std::string message; // its beginning
        bool fetchesFiles;
    } cases[] = {
        {"the listing adds up past the catalogue's size", 1000000, 2000000, true, DownloadError::invalidListing,
         "Invalid file listing for owner/model: its files add up to 2.6 MB, more than the 1.0 MB the catalogue gives "
         "for the model",
         false},
        {"a file without a size takes what the catalogue leaves", 100000, 50000, false, DownloadError::sizeMismatch,
         "Download of w.bin stopped: the server sent more than 75000 bytes", true},
        {"more than the disk holds", int64_t{1} << 52, int64_t{1} << 50, true, DownloadError::notEnoughSpace,
         "Not enough free space for owner/model: the download needs 1125899907.4 MB more, and ", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dest());
        FakeModelHub h;
        FakeModelHub::File a{pattern(50000, 4)};
        a.listedSizeOverride = c.listedA;
        a.listOid = false;
        h.setFile("a.bin", a);
        FakeModelHub::File w{pattern(600000, 5)};
        w.listSize = c.listB;
        w.listOid = false;
        h.setFile("w.bin", w);
        ModelDownloader::Limits limits;
        limits.catalogueBytes = c.catalogueBytes;
        ModelDownloader d(QUrl(h.baseUrl()), limits);
        Outcome o = runDownload(d, "owner/model", dest());
        ASSERT_FALSE(o.ok);
        EXPECT_EQ(o.code, c.code);
        // rfind at position 0 is a prefix match, because the not-enough-space message goes on with
        // the disk's actual free space.
        EXPECT_EQ(o.message.rfind(c.message, 0), 0u) << o.message;
        // Only the case that gets past the up-front check reaches the CDN.
        EXPECT_EQ(h.cdnRequests().empty(), !c.fetchesFiles);
        EXPECT_FALSE(fs::exists(dest() / "w.bin"));
    }
}

// A transfer that stops sending ends with what happened, not as if the user had cancelled it.
TEST_F(ModelDownloaderTest, AStalledTransferSaysTheHubStoppedSending) {
    // stall sends the head, then one byte an hour. fileSilenceMs of 500 is shown as "0.5 s" in the
    // message.
    hub.setFile("w.bin", {pattern(5000, 6), FakeModelHub::Mode::stall});
    ModelDownloader::Limits limits;
    limits.fileSilenceMs = 500;
    ModelDownloader d(QUrl(hub.baseUrl()), limits);
    Outcome o = runDownload(d, "owner/model", dest());
    ASSERT_FALSE(o.ok);
    EXPECT_EQ(o.message, "Download of w.bin stopped: the hub stopped sending (nothing arrived for 0.5 s)");
}

// A link in the model folder is never followed, and the download says what it found there.
TEST_F(ModelDownloaderTest, ALinkInTheModelFolderIsNamed) {
    // dest()/sub is made a link to a folder outside the model folder before the download, while
    // the listing wants sub/w.bin. The download must name the link and its target, write nothing
    // through it, and fetch nothing.
    const fs::path elsewhere = fs::path(tmp.path().toStdString()) / "elsewhere";
    fs::create_directories(elsewhere);
    fs::create_directories(dest());
    fs::create_directory_symlink(elsewhere, dest() / "sub");
    hub.setFile("sub/w.bin", {pattern(100, 7)});
    ModelDownloader d(QUrl(hub.baseUrl()));
    Outcome o = runDownload(d, "owner/model", dest());
    ASSERT_FALSE(o.ok);
    EXPECT_EQ(o.code, DownloadError::linkInFolder);
    EXPECT_EQ(o.message, "The model folder holds a symbolic link at sub (to " + elsewhere.string() +
                             "), which the download does not follow: remove it and download again");
    EXPECT_TRUE(fs::is_empty(elsewhere));
    EXPECT_TRUE(hub.cdnRequests().empty());
}

// What the hub's API sends is held in memory only up to a cap, and the listed sizes are added with
// a check: a listing past either fails before any file is fetched.
TEST_F(ModelDownloaderTest, AListingPastItsBoundsFailsBeforeAnyFileIsFetched) {
    // Two hundred folder entries make one page far larger than the 4096-byte cap. With 40 entries
    // per page each page stays under the cap, so only a running total can catch it. The third case
    // lists INT64_MAX and 1, whose sum overflows.
    const int cap = 4096;
    auto manyFolders = [](FakeModelHub& h) {
        for (int i = 0; i < 200; ++i)
            h.addListingEntry(R"({"type":"directory","path":"folder)" + std::to_string(i) + R"("})");
    };
    struct Case {
        const char* name;
        std::function<void(FakeModelHub&)> setUp;
        std::string message;
    } cases[] = {
        {"one page past the cap", manyFolders, "Invalid file listing for owner/model: larger than 4096 bytes"},
        {"pages that together pass the cap",
         [&](FakeModelHub& h) {
             manyFolders(h);
             h.setPageSize(40);
         },
         "Invalid file listing for owner/model: larger than 4096 bytes"},
        {"sizes that add up past 64 bits",
         [](FakeModelHub& h) {
             h.addListingEntry(R"({"type":"file","path":"a.bin","size":9223372036854775807})");
             h.addListingEntry(R"({"type":"file","path":"b.bin","size":1})");
         },
         "Invalid file listing for owner/model: the listed sizes add up past 9223372036854775807 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeModelHub h;
        h.setFile("ok.bin", {pattern(10, 19)});
        c.setUp(h);
        ModelDownloader::Limits limits;
        limits.apiAnswerBytes = cap;
        ModelDownloader d(QUrl(h.baseUrl()), limits);
        Outcome o = runDownload(d, "owner/model", dest());
        ASSERT_FALSE(o.ok);
        EXPECT_EQ(o.code, DownloadError::invalidListing);
        EXPECT_EQ(o.message, c.message);
        EXPECT_TRUE(h.cdnRequests().empty());
    }

    // The revision answer has the same cap.
    talvora::test::LoopbackHttpServer bloated([](const talvora::test::HttpRequest&) {
        return talvora::test::LoopbackHttpServer::json(200, R"({"sha":"abcdef1","padding":")" + QByteArray(8192, 'x') +
                                                                R"("})");
    });
    ModelDownloader::Limits limits;
    limits.apiAnswerBytes = cap;
    ModelDownloader d(QUrl(bloated.baseUrl()), limits);
    Outcome o = runDownload(d, "owner/model", dest());
    ASSERT_FALSE(o.ok);
    EXPECT_EQ(o.message, "Invalid model info for owner/model: larger than 4096 bytes");
    EXPECT_EQ(bloated.requests().size(), 1u);
}

// Files kept in git itself (config.json, vocab.json, ...) are checked against their git blob id like
// large files against their SHA-256; one that fails is removed, so the next attempt fetches it whole.
TEST_F(ModelDownloaderTest, SmallFilesAreCheckedAgainstTheirGitBlobId) {
    // A file kept in git has no SHA-256 in the listing, only a blob id. Resuming an older file's
    // first 300 bytes gives a file of the right size but the wrong id. A whole older file of the
    // right size is caught on disk and fetched again with no failure. wrongHash lists the blob id
    // of other bytes.
    const QByteArray older = pattern(500, 20), current = pattern(500, 21);
    struct Case {
        const char* name;
        QByteArray onDisk;
        FakeModelHub::Mode mode;
        bool firstAttemptFails;
    } cases[] = {
        {"a partial file of an older revision, resumed", older.left(300), FakeModelHub::Mode::normal, true},
        {"a whole file of an older revision", older, FakeModelHub::Mode::normal, false},
        {"a server sending other bytes than listed", {}, FakeModelHub::Mode::wrongHash, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dest());
        hub.setFile("config.json", {current, c.mode});
        if (!c.onDisk.isEmpty()) writeFile(dest() / "config.json", c.onDisk);
        ModelDownloader first(QUrl(hub.baseUrl()));
        Outcome o = runDownload(first, "owner/model", dest());
        if (c.firstAttemptFails) {
            ASSERT_FALSE(o.ok);
            EXPECT_EQ(o.code, DownloadError::hashMismatch);
            EXPECT_EQ(o.message, "Checksum mismatch for config.json (git blob id)");
            EXPECT_FALSE(fs::exists(dest() / "config.json"));
            // The failed attempt removed config.json, so the next attempt fetches it whole instead
            // of resuming bad bytes.
            hub.setMode("config.json", FakeModelHub::Mode::normal);
            ModelDownloader next(QUrl(hub.baseUrl()));
            o = runDownload(next, "owner/model", dest());
        }
        ASSERT_TRUE(o.ok) << o.message;
        EXPECT_EQ(readFile(dest() / "config.json"), current);
    }
}

// Each id lacks a single owner/name pair, uses a dot segment, or contains a space. The empty
// apiRequests() after the loop shows none of them reached the network.
TEST_F(ModelDownloaderTest, InvalidRepositoryIdsFailBeforeAnyRequest) {
    for (const char* id : {"model", "/model", "owner/", "owner/../x", "../model", "a/b/c", "owner/mo del"}) {
        SCOPED_TRACE(id);
        ModelDownloader d(QUrl(hub.baseUrl()));
        Outcome o = runDownload(d, id, dest());
        EXPECT_EQ(o.code, DownloadError::invalidRepoId);
        EXPECT_EQ(o.domain, "Talvora");
        EXPECT_EQ(o.message, std::string("Invalid repo ID: ") + id);
    }
    EXPECT_TRUE(hub.apiRequests().empty());
}

// The hub answers any path outside "owner/model" with 404 "Repository not found", and the
// downloader's message carries it as "not found".
TEST_F(ModelDownloaderTest, UnknownRepositoryReadsAsNotFound) {
    ModelDownloader d(QUrl(hub.baseUrl()));
    Outcome o = runDownload(d, "owner/missing", dest());
    ASSERT_FALSE(o.ok);
    EXPECT_NE(o.message.find("not found"), std::string::npos) << o.message;
}

TEST_F(ModelDownloaderTest, CancelEndsTheDownloadWithTheCancellationError) {
    // The file body is 100000 bytes at 100 bytes every 20 ms, about 20 s in all, so the cancel
    // after about 0.3 s lands mid-transfer.
    talvora::test::LoopbackHttpServer slow([](const talvora::test::HttpRequest& r) {
        if (r.path.endsWith("/revision/main"))
            return talvora::test::LoopbackHttpServer::json(200, R"({"sha":"abcdef1"})");
        if (r.path.contains("/tree/"))
            return talvora::test::LoopbackHttpServer::json(200, R"([{"type":"file","path":"f.bin","size":100000}])");
        talvora::test::HttpAnswer a;
        a.body = QByteArray(100000, 'x');
        a.trickleBytes = 100;
        a.trickleMs = 20;
        return a;
    });
    ModelDownloader d(QUrl(slow.baseUrl()));
    auto fut = std::async(std::launch::async, [&] {
        try {
            d.download("owner/model", dest());
            return 0;
        } catch (const DownloadError& e) {
            return e.code();
        }
    });
    talvora::test::spinFor(0.3);
    d.cancel();
    while (fut.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready) QCoreApplication::processEvents();
    EXPECT_EQ(fut.get(), DownloadError::cancelled);
}

// A hub that sends its answers a byte at a time never goes silent, so only a deadline of the
// whole call ends it; and a paused or cancelled download ends at once, whichever call it is in.
TEST_F(ModelDownloaderTest, AHubThatTricklesCannotHoldADownload) {
    // Well-formed answers padded so that at a byte per 10 ms each would take a minute.
    const QByteArray padding(6000, ' ');
    // Each pass makes either the revision lookup or the tree page trickle, and either cancels it
    // after about 0.3 s or lets apiDeadlineMs end it. At one byte per 10 ms, the 6000 bytes of
    // padding would take about a minute.
    for (const char* slowCall : {"/revision/main", "/tree/"}) {
        for (bool cancel : {true, false}) {
            SCOPED_TRACE(std::string(slowCall) + (cancel ? ", cancelled" : ", left to its deadline"));
            talvora::test::LoopbackHttpServer trickling([&](const talvora::test::HttpRequest& r) {
                talvora::test::HttpAnswer a;
                if (r.path.endsWith("/revision/main"))
                    a = talvora::test::LoopbackHttpServer::json(200, R"({"sha":"abcdef1")" + padding + "}");
                else if (r.path.contains("/tree/"))
                    a = talvora::test::LoopbackHttpServer::json(200, R"([{"type":"file","path":"f.bin","size":3})" +
                                                                         padding + "]");
                else
                    a.body = "abc";
                if (r.path.contains(slowCall)) {
                    a.trickleBytes = 1;
                    a.trickleMs = 10;
                }
                return a;
            });
            ModelDownloader::Limits limits;
            limits.apiDeadlineMs = 1500;
            ModelDownloader d(QUrl(trickling.baseUrl()), limits);
            const auto began = std::chrono::steady_clock::now();
            auto fut = std::async(std::launch::async, [&] {
                Outcome o;
                try {
                    d.download("owner/model", dest());
                    o.ok = true;
                } catch (const DownloadError& e) {
                    o.code = e.code();
                    o.domain = e.domain();
                    o.message = e.what();
                }
                return o;
            });
            if (cancel) {
                talvora::test::spinFor(0.3);
                d.cancel();
            }
            // The wait is capped at 20 s, so a downloader that ignores the deadline fails the next
            // assertion instead of hanging the run.
            while (fut.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready &&
                   std::chrono::steady_clock::now() - began < std::chrono::seconds(20))
                QCoreApplication::processEvents();
            ASSERT_EQ(fut.wait_for(std::chrono::seconds(0)), std::future_status::ready) << "still held by the hub";
            const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
            const Outcome o = fut.get();
            ASSERT_FALSE(o.ok);
            if (cancel) {
                EXPECT_EQ(o.code, DownloadError::cancelled) << o.message;
                // A cancel must end the call well before the 1.5 s deadline. The deadline case
                // must end near 1.5 s: not before 1.4 s, and before 3.0 s.
                EXPECT_LT(took, 1.3);
            } else {
                EXPECT_NE(o.message.find("No complete answer within 1.5 s"), std::string::npos) << o.message;
                EXPECT_GE(took, 1.4);
                EXPECT_LT(took, 3.0);
            }
            EXPECT_FALSE(fs::exists(dest() / "f.bin"));
        }
    }
}

TEST_F(ModelDownloaderTest, ListingFieldsOfTheWrongTypeAreTheDownloadersOwnError) {
    // Each entry has a field of the wrong JSON type, or an oid that cannot be a blob id or a
    // SHA-256. The listing also holds the hub's "sub" folder and no other file, and it must be
    // refused before anything is fetched.
    const char* entries[] = {
        R"({"type":1,"path":"x.bin","size":3})",
        R"({"type":null,"path":"x.bin","size":3})",
        R"({"type":"file","oid":7,"path":"x.bin","size":3})",
        R"({"type":"file","path":"x.bin","size":3,"lfs":{"oid":12,"size":3}})",
        R"({"type":"file","path":"x.bin","size":3,"lfs":{"oid":{"sha256":"ab"},"size":3}})",
        // Ids that no file could be checked against.
        R"({"type":"file","oid":"not-a-blob-id","path":"x.bin","size":3})",
        R"({"type":"file","path":"x.bin","size":3,"lfs":{"oid":"sha256:abc","size":3}})",
    };
    for (const char* entry : entries) {
        SCOPED_TRACE(entry);
        FakeModelHub odd;
        odd.addListingEntry(entry);
        ModelDownloader d(QUrl(odd.baseUrl()));
        Outcome o = runDownload(d, "owner/model", dest()); // a JSON library error would escape as another type
        ASSERT_FALSE(o.ok);
        EXPECT_EQ(o.code, DownloadError::invalidListing);
        EXPECT_TRUE(odd.cdnRequests().empty());
    }
}

// The server lists f.bin, then answers its resolve with a 302 to each refused location. The
// download must fail naming non-HTTPS and leave no file.
TEST_F(ModelDownloaderTest, RedirectsNeverLeaveHttps) {
    // Plain HTTP is allowed to the loopback test servers only; any other scheme or host is refused
    // before a request goes there.
    for (const char* location : {"http://example.invalid/blobs/f.bin", "ftp://127.0.0.1/f.bin", "file:///etc/passwd"}) {
        SCOPED_TRACE(location);
        talvora::test::LoopbackHttpServer hubServer([&](const talvora::test::HttpRequest& r) {
            if (r.path.endsWith("/revision/main"))
                return talvora::test::LoopbackHttpServer::json(200, R"({"sha":"abcdef1"})");
            if (r.path.contains("/tree/"))
                return talvora::test::LoopbackHttpServer::json(200, R"([{"type":"file","path":"f.bin","size":4}])");
            talvora::test::HttpAnswer a;
            a.status = 302;
            a.headers.append(qMakePair(QByteArray("Location"), QByteArray(location)));
            return a;
        });
        fs::remove_all(dest());
        ModelDownloader d(QUrl(hubServer.baseUrl()));
        Outcome o = runDownload(d, "owner/model", dest());
        ASSERT_FALSE(o.ok);
        EXPECT_NE(o.message.find("non-HTTPS"), std::string::npos) << o.message;
        EXPECT_FALSE(fs::exists(dest() / "f.bin"));
    }
    // Even a loopback address is refused over plain HTTP when the starting URL is HTTPS, while
    // HTTPS to a host other than the hub's is allowed.
    EXPECT_FALSE(BlockingHttp::isAllowedAddress(QUrl("http://127.0.0.1/x"), QUrl("https://hub.example/")));
    EXPECT_TRUE(BlockingHttp::isAllowedAddress(QUrl("https://cdn.example/x"), QUrl("https://hub.example/")));
}

// The first attempt checks w.bin against its SHA-256 and keeps a record of that check.
TEST_F(ModelDownloaderTest, AFileCheckedOnceIsNotReadAgainByALaterAttempt) {
    const QByteArray content = pattern(7000, 15);
    hub.setFile("w.bin", {content, FakeModelHub::Mode::normal, true});
    ModelDownloader first(QUrl(hub.baseUrl()));
    ASSERT_TRUE(runDownload(first, "owner/model", dest()).ok);

    // Other bytes of the same size under the same time: an attempt that read the file would notice
    // and fetch it again; one that trusts its earlier check skips it without a request.
    const fs::path file = dest() / "w.bin";
    const auto written = fs::last_write_time(file);
    writeFile(file, pattern(7000, 16));
    // Restoring the old write time keeps the size and the time the same as when the file was
    // checked. A second attempt that skips the file without a request shows it trusted the record
    // and did not hash the file again.
    fs::last_write_time(file, written);
    hub.clearRequests();
    ModelDownloader second(QUrl(hub.baseUrl()));
    ASSERT_TRUE(runDownload(second, "owner/model", dest()).ok);
    EXPECT_TRUE(hub.cdnRequests().empty());
    EXPECT_EQ(second.bytesWritten(), 7000);

    // A file changed since its check is checked again (and fetched, being wrong).
    fs::last_write_time(file, written + std::chrono::seconds(5));
    ModelDownloader third(QUrl(hub.baseUrl()));
    ASSERT_TRUE(runDownload(third, "owner/model", dest()).ok);
    EXPECT_EQ(countFileRequests(hub, "w.bin"), 1);
    EXPECT_EQ(readFile(file), content);
}

// A server that closes the connection, cleanly or by a reset, before the body it announced is
// complete: the transfer fails, whatever the network layer reports (after a reset that follows a
// large write it sometimes reports nothing), so a download never takes a short body for a whole one.
TEST(BlockingHttpBody, ABodyShorterThanItsContentLengthIsAnError) {
    // announced is the Content-Length sent, and dropAfter is the byte at which the server cuts the
    // connection. The first three cases deliver fewer bytes than announced, and the last delivers
    // the whole body.
    struct Case {
        const char* name;
        int bodyBytes;
        qint64 announced; // -1: the body's size
        qint64 dropAfter; // -1: the whole body, then a clean close
        bool cutShort;
    } cases[] = {
        {"closed early", 400, 1000, -1, true},
        {"reset early", 400, -1, 150, true},
        {"reset after a large write", 700000, -1, 600000, true},
        {"whole", 400, -1, -1, false},
    };
    // Ten rounds, because the network layer reports the large-write reset only some of the time,
    // and a single pass could miss a short body taken as whole.
    for (int round = 0; round < 10; ++round) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            talvora::test::LoopbackHttpServer server([&](const talvora::test::HttpRequest&) {
                talvora::test::HttpAnswer a =
                    talvora::test::LoopbackHttpServer::text(200, QByteArray(c.bodyBytes, 'x'));
                a.contentLength = c.announced;
                a.dropAfter = c.dropAfter;
                return a;
            });
            std::promise<HttpResult> done;
            // BlockingHttp::get runs on its own thread and hands its result back through the
            // promise. The test thread waits on the future and then joins the worker.
            std::thread worker([&] {
                BlockingHttp http;
                done.set_value(http.get(QUrl(server.baseUrl() + "f.bin"), {}, 5000, nullptr, nullptr,
                                        [](const char*, qint64) { return true; }));
            });
            HttpResult r = done.get_future().get();
            worker.join();
            // The status stays 200 even when the body is short, so only the error field tells a
            // cut body from a whole one.
            EXPECT_EQ(r.status, 200);
            ASSERT_EQ(r.error != QNetworkReply::NoError, c.cutShort)
                << "round " << round << ": " << r.errorString.toStdString();
        }
    }
}
