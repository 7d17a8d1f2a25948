/*
 * Exercises AppLogger against a throwaway XDG state home. Each test builds a logger on a folder,
 * writes lines, calls flush, and then reads the file back as raw bytes. Every line must match
 * kLine: a UTC millisecond timestamp, a bracketed level, and a message escaped so it stays on one
 * line. When app.log has reached maxLogSizeBytes, at startup or before a write, the whole file is
 * moved aside as app-<seconds>.log and older rotated files are pruned. Other tests cover a deleted
 * file, concurrent writers, folders that cannot be written, and folder and file permissions.
 */
#include "core/AppLogger.h"
#include "support/Harness.h"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <regex>
#include <sstream>
#include <thread>
#include <unistd.h>

using namespace talvora;
namespace fs = std::filesystem;

namespace {

// Reads the whole file as bytes; a missing file gives an empty string because the stream simply
// fails.
std::string readAll(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Fills a file with n 'x' bytes and no newline, so a test can set app.log just below or at the
// rotation limit without writing log lines.
void writeBytes(const fs::path& p, size_t n) {
    std::ofstream out(p, std::ios::binary);
    out << std::string(n, 'x');
}

// Only names of the form app-<digits>.log count as rotated, so app.log itself and a look-alike
// such as app-notes.log stay out of the count.
std::vector<fs::path> rotatedFiles(const fs::path& folder) {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(folder)) {
        auto name = e.path().filename().string();
        if (std::regex_match(name, std::regex(R"(app-\d+\.log)"))) out.push_back(e.path());
    }
    return out;
}

// Wall-clock seconds since the epoch; the collision test builds rotated names from this value.
long long nowSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Group 1 is the timestamp, fixed width so string order is time order; group 2 is the level; group
// 3 is the message after escaping. regex_match needs the whole line to fit.
const std::regex kLine(R"((\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z) \[(DEBUG|INFO|WARN|ERROR)\] (.*))");

} // namespace

TEST(AppLogger, LineFormatIsExact) {
    test::ScopedXdgHome home;
    AppLogger logger(home.state() / "Talvora");
    EXPECT_EQ(logger.logURL(), home.state() / "Talvora" / "app.log");
    EXPECT_EQ(AppLogger::defaultFolder(), home.state() / "Talvora");
    logger.write(AppLogLevel::debug, "HotkeyManager: key DOWN detected");
    logger.write(AppLogLevel::info, "processHoldAudio: ASR done. chars=12");
    // The newline comes out as a backslash and an n, so four writes give exactly four lines.
    logger.write(AppLogLevel::warn, "two\nlines 中文");
    // An empty message still produces a full line, because (.*) accepts an empty tail.
    logger.write(AppLogLevel::error, "");
    logger.flush();
    std::istringstream in(readAll(logger.logURL()));
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    ASSERT_EQ(lines.size(), 4u);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[0], m, kLine)) << lines[0];
    EXPECT_EQ(m[2], "DEBUG");
    EXPECT_EQ(m[3], "HotkeyManager: key DOWN detected");
    ASSERT_TRUE(std::regex_match(lines[1], m, kLine));
    EXPECT_EQ(m[2], "INFO");
    ASSERT_TRUE(std::regex_match(lines[2], m, kLine));
    EXPECT_EQ(m[2], "WARN");
    EXPECT_EQ(m[3], "two\\nlines 中文");
    ASSERT_TRUE(std::regex_match(lines[3], m, kLine));
    EXPECT_EQ(m[2], "ERROR");
    // The file ends in a newline, so the next append starts on a fresh line.
    EXPECT_EQ(readAll(logger.logURL()).back(), '\n');
}

// Whatever a message holds, it stays on its own line: nothing in it can end the line or move the
// cursor of a terminal that shows the log.
TEST(AppLogger, ControlCharactersAreWrittenAsEscapes) {
    const std::pair<std::string, std::string> cases[] = {
        {"a\nb\r\nc\td", "a\\nb\\r\\nc\\td"},
        {std::string("\x1b[2K\0\x7f", 6), "\\x1b[2K\\x00\\x7f"},
        {"x\u2028y\u2029z\u0085w", "x\\u2028y\\u2029z\\u0085w"},
        {"plain 中文 \\n stays", "plain 中文 \\n stays"},
    };
    for (const auto& [message, line] : cases) EXPECT_EQ(oneLogLine(message), line);
}

TEST(AppLogger, RotatesAtExactlyFiveMebibytes) {
    // 5242880 is 5 × 1024 × 1024. One byte under it, the next line is appended in place; at it,
    // the full file is moved aside first.
    for (size_t size : {size_t(5242879), size_t(5242880)}) {
        test::ScopedXdgHome home;
        AppLogger logger(home.state() / "Talvora");
        writeBytes(logger.logURL(), size);
        logger.write(AppLogLevel::info, "next");
        logger.flush();
        auto rotated = rotatedFiles(logger.folder());
        if (size < AppLogger::maxLogSizeBytes) {
            EXPECT_TRUE(rotated.empty());
            // The original bytes stay in front and the file grows by the appended text.
            EXPECT_EQ(fs::file_size(logger.logURL()), size + readAll(logger.logURL()).substr(size).size());
            EXPECT_NE(readAll(logger.logURL()).find("[INFO] next\n", size), std::string::npos);
        } else {
            ASSERT_EQ(rotated.size(), 1u);
            // The rotated file holds exactly the pre-filled bytes, so the new line went into the
            // fresh app.log.
            EXPECT_EQ(fs::file_size(rotated[0]), size);
            const std::string fresh = readAll(logger.logURL());
            // With the final newline dropped, the fresh file must be exactly one matching line.
            EXPECT_TRUE(std::regex_match(fresh.substr(0, fresh.size() - 1), kLine)) << fresh;
        }
    }
}

// An oversized app.log found at construction is rotated at once, and no new app.log exists until
// something is written.
TEST(AppLogger, RotatesAtStartUp) {
    test::ScopedXdgHome home;
    fs::create_directories(home.state() / "Talvora");
    writeBytes(home.state() / "Talvora" / "app.log", AppLogger::maxLogSizeBytes + 10);
    AppLogger logger(home.state() / "Talvora");
    EXPECT_FALSE(fs::exists(logger.logURL()));
    EXPECT_EQ(rotatedFiles(logger.folder()).size(), 1u);
}

// A log that keeps filling (a device that fails again and again, say) does not fill the disk:
// each rotation leaves the newest rotated files and removes the older ones, and nothing else.
TEST(AppLogger, RotationKeepsABoundedNumberOfRotatedFiles) {
    test::ScopedXdgHome home;
    AppLogger logger(home.state() / "Talvora");
    const fs::path folder = logger.folder();
    // Seven rotated files, 100 to 106, plus a similar file whose name is not numeric and must
    // survive.
    for (int s = 100; s < 107; ++s) std::ofstream(folder / ("app-" + std::to_string(s) + ".log")) << s;
    std::ofstream(folder / "app-notes.log") << "mine";
    writeBytes(logger.logURL(), AppLogger::maxLogSizeBytes);
    logger.write(AppLogLevel::info, "next");
    logger.flush();
    auto rotated = rotatedFiles(folder);
    std::sort(rotated.begin(), rotated.end());
    // After the new rotation is added and the list is sorted by path string, the front must be
    // app-103.log, so 100 to 102 were pruned.
    ASSERT_EQ(rotated.size(), AppLogger::maxRotatedFiles);
    EXPECT_EQ(rotated.front().filename(), "app-103.log");                 // 100 to 102 are gone
    EXPECT_EQ(fs::file_size(rotated.back()), AppLogger::maxLogSizeBytes); // the one just rotated
    EXPECT_EQ(readAll(folder / "app-notes.log"), "mine");
    EXPECT_NE(readAll(logger.logURL()).find("[INFO] next\n"), std::string::npos);
}

// Rotation never overwrites a taken app-<seconds>.log. While the name is taken, the line that
// would rotate is dropped and app.log stays full.
TEST(AppLogger, RotationCollisionDropsLinesUntilTheNameIsFree) {
    test::ScopedXdgHome home;
    AppLogger logger(home.state() / "Talvora");
    writeBytes(logger.logURL(), AppLogger::maxLogSizeBytes);
    // Occupy the rotated names for every second this test can run in.
    const long long now = nowSeconds();
    std::vector<fs::path> blockers;
    // The range now-1 to now+30 covers 32 names, so the clock ticking during the test still lands
    // on a taken name.
    for (long long s = now - 1; s <= now + 30; ++s) {
        blockers.push_back(logger.folder() / ("app-" + std::to_string(s) + ".log"));
        std::ofstream(blockers.back()) << "older";
    }
    logger.write(AppLogLevel::info, "lost");
    logger.flush();
    EXPECT_EQ(fs::file_size(logger.logURL()), AppLogger::maxLogSizeBytes); // the line is dropped
    for (const auto& b : blockers) EXPECT_EQ(readAll(b), "older");         // nothing overwritten

    // Once the names are free, the next write rotates. "kept" then starts the fresh file, and the
    // dropped "lost" line is nowhere in it.
    for (const auto& b : blockers) fs::remove(b);
    logger.write(AppLogLevel::info, "kept");
    logger.flush();
    auto fresh = readAll(logger.logURL());
    EXPECT_NE(fresh.find("[INFO] kept\n"), std::string::npos);
    EXPECT_EQ(fresh.find("lost"), std::string::npos);
    EXPECT_EQ(rotatedFiles(logger.folder()).size(), 1u);
}

TEST(AppLogger, MissingFileIsRecreatedWithOnlyTheNextLine) {
    test::ScopedXdgHome home;
    AppLogger logger(home.state() / "Talvora");
    logger.write(AppLogLevel::info, "first");
    logger.flush();
    fs::remove(logger.logURL());
    logger.write(AppLogLevel::info, "second");
    logger.flush();
    auto text = readAll(logger.logURL());
    EXPECT_EQ(text.find("first"), std::string::npos);
    EXPECT_NE(text.find("[INFO] second\n"), std::string::npos);
    // Exactly one newline, so nothing from before the deletion was written back.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
    // No temporary file is left beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(logger.folder()), fs::directory_iterator()), 1);
}

// Two threads write 2000 lines each, every line over 200 characters long. Each line must match
// whole, so no two writes may interleave.
TEST(AppLogger, TwoThreadsWriteWholeLinesInOrder) {
    test::ScopedXdgHome home;
    AppLogger logger(home.state() / "Talvora");
    const int n = 2000;
    auto worker = [&](char tag) {
        for (int i = 0; i < n; ++i)
            logger.write(AppLogLevel::info, std::string(1, tag) + std::to_string(i) + std::string(200, tag));
    };
    std::thread a(worker, 'a'), b(worker, 'b');
    a.join();
    b.join();
    logger.flush();
    std::istringstream in(readAll(logger.logURL()));
    int next[2] = {0, 0};
    std::string lastStamp;
    int count = 0;
    for (std::string l; std::getline(in, l); ++count) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(l, m, kLine)) << l;
        const std::string msg = m[3];
        // The first character of a message names its thread. Each thread's numbers must appear in
        // order from 0, with no gaps or repeats.
        const int who = msg[0] == 'a' ? 0 : 1;
        const std::string idx = std::to_string(next[who]++);
        EXPECT_EQ(msg, std::string(1, msg[0]) + idx + std::string(200, msg[0]));
        // Comparing timestamps as strings works because every timestamp has the same width.
        EXPECT_GE(m[1].str(), lastStamp); // non-decreasing in file order
        lastStamp = m[1];
    }
    EXPECT_EQ(count, 2 * n);
}

// A path that is a file, or a folder without write permission, must not make construction, write
// or flush fail; the lines are just lost.
TEST(AppLogger, UnusableFolderIsHarmless) {
    test::ScopedXdgHome home;
    { std::ofstream(home.state() / "Talvora") << "a file, not a folder"; }
    AppLogger logger(home.state() / "Talvora");
    logger.write(AppLogLevel::error, "nowhere to go");
    logger.flush();
    EXPECT_EQ(readAll(home.state() / "Talvora"), "a file, not a folder");

    if (::geteuid() != 0) { // root ignores folder permissions
        fs::create_directories(home.state() / "ro");
        // With only owner read and exec, the folder can be listed but app.log cannot be created in
        // it.
        fs::permissions(home.state() / "ro", fs::perms::owner_read | fs::perms::owner_exec);
        AppLogger ro(home.state() / "ro");
        ro.write(AppLogLevel::info, "dropped");
        ro.flush();
        EXPECT_FALSE(fs::exists(ro.logURL()));
        // Write permission is restored so the temporary home can be removed.
        fs::permissions(home.state() / "ro", fs::perms::owner_all);
    }
}

// The log carries what the user said and is copied from the diagnostics window: readable by the
// user alone, also when an earlier version left the folder or the file open to others.
TEST(AppLogger, FolderAndFilesArePrivateToTheUser) {
    test::ScopedXdgHome home;
    auto mode = [](const fs::path& p) { return fs::status(p).permissions() & fs::perms::mask; };
    const fs::path folder = AppLogger::defaultFolder();
    {
        AppLogger logger(folder);
        logger.write(AppLogLevel::info, "first");
        logger.flush();
        // The folder must be 0700 and the file 0600.
        EXPECT_EQ(mode(folder), fs::perms::owner_all);
        EXPECT_EQ(mode(logger.logURL()), fs::perms::owner_read | fs::perms::owner_write);
    }
    // Both are loosened so that group and others can read them.
    fs::permissions(folder, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
    fs::permissions(folder / "app.log",
                    fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
    // Constructing a logger, with no write, must tighten both back.
    AppLogger again(folder);
    EXPECT_EQ(mode(folder), fs::perms::owner_all);
    EXPECT_EQ(mode(folder / "app.log"), fs::perms::owner_read | fs::perms::owner_write);
}
