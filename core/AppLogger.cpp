/*
 * Writes the application's log: each message gets a UTC timestamp and level tag, is escaped onto
 * one line, and is appended to app.log in a private folder by a serial queue, and may also go to
 * the system journal. The static log() always goes through the shared instance, whose write()
 * posts the line to the queue, and flush() drains that queue. Before each append the file is
 * rotated once it reaches the size limit, and only the newest rotated files are kept. With an
 * empty folder nothing reaches disk.
 */
#include "core/AppLogger.h"

#include "base/SerialExecutor.h"
#include "core/PrivateFiles.h"
#include "core/UserFolders.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <system_error>
#include <unistd.h>
#include <utility>
#include <vector>

#ifdef TALVORA_HAVE_JOURNAL
#include <syslog.h>
#include <systemd/sd-journal.h>
#endif

namespace fs = std::filesystem;

namespace talvora {

// A value outside the named cases falls back to "INFO".
const char* logLevelTag(AppLogLevel level) {
    switch (level) {
    case AppLogLevel::debug: return "DEBUG";
    case AppLogLevel::info: return "INFO";
    case AppLogLevel::warn: return "WARN";
    case AppLogLevel::error: return "ERROR";
    }
    return "INFO";
}

SystemLogger::SystemLogger(std::string subsystem, std::string category)
    : subsystem_(std::move(subsystem)), category_(std::move(category)) {}

void SystemLogger::send(AppLogLevel level, const std::string& message) const {
#ifdef TALVORA_HAVE_JOURNAL
    // Warn and error both map to LOG_ERR; in a build without the journal, send does nothing.
    int priority = LOG_INFO;
    switch (level) {
    case AppLogLevel::debug: priority = LOG_DEBUG; break;
    case AppLogLevel::info: priority = LOG_INFO; break;
    case AppLogLevel::warn:
    case AppLogLevel::error: priority = LOG_ERR; break;
    }
    // Without a journal socket this fails quietly, which is what we want.
    const std::string line = oneLogLine(message);
    sd_journal_send("MESSAGE=%s", line.c_str(), "PRIORITY=%i", priority, "SYSLOG_IDENTIFIER=talvora",
                    "TALVORA_SUBSYSTEM=%s", subsystem_.c_str(), "TALVORA_CATEGORY=%s", category_.c_str(), nullptr);
#else
    (void)level;
    (void)message;
#endif
}

// Each logger is a function-local static built once; any unlisted name, "asr" included, gets the
// asr logger.
const SystemLogger& SystemLogger::forCategory(const std::string& category) {
    static const SystemLogger asr("com.brennic.talvora", "asr");
    static const SystemLogger models("com.brennic.talvora", "models");
    static const SystemLogger audio("com.brennic.talvora", "audio");
    static const SystemLogger downloader("com.brennic.talvora", "downloader");
    static const SystemLogger smartedit("com.brennic.talvora", "smartedit");
    if (category == "models") return models;
    if (category == "audio") return audio;
    if (category == "downloader") return downloader;
    if (category == "smartedit") return smartedit;
    return asr;
}

std::string oneLogLine(const std::string& message) {
    static const char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(message.size());
    for (size_t i = 0; i < message.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(message[i]);
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7f) {
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 0xf];
        } else if (c == 0xc2 && i + 1 < message.size() && static_cast<unsigned char>(message[i + 1]) == 0x85) {
            out += "\\u0085"; // NEL
            ++i;
        } else if (c == 0xe2 && i + 2 < message.size() && static_cast<unsigned char>(message[i + 1]) == 0x80 &&
                   (static_cast<unsigned char>(message[i + 2]) == 0xa8 ||
                    static_cast<unsigned char>(message[i + 2]) == 0xa9)) {
            out += static_cast<unsigned char>(message[i + 2]) == 0xa8 ? "\\u2028" : "\\u2029"; // line, paragraph
            i += 2;
        } else {
            out += message[i];
        }
    }
    return out;
}

// The millisecond count is split into whole seconds for gmtime_r and a remainder for the fraction:
// 5123 ms gives 5 s and ".123Z".
std::string iso8601Now() {
    using namespace std::chrono;
    auto now = system_clock::now();
    auto ms = duration_cast<milliseconds>(now.time_since_epoch()).count();
    std::time_t secs = static_cast<std::time_t>(ms / 1000);
    std::tm tm{};
    gmtime_r(&secs, &tm);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms % 1000));
    return buf;
}

// Returns an empty path when no state folder is found; that empty path later disables file
// logging. The refusal is reported with toLog false.
fs::path AppLogger::defaultFolder() {
    const UserFolder folder = findUserFolder(UserFolderKind::state, "Talvora");
    if (!folder) sayFolderRefusal("log: " + folder.refusal, /*toLog=*/false);
    return folder.path;
}

AppLogger& AppLogger::shared() {
    // Heap-allocated and never deleted, so logging still works while other statics are being
    // destroyed.
    static AppLogger* instance = new AppLogger(defaultFolder()); // never destroyed
    return *instance;
}

// Rotation at startup runs only when the private folder could be created.
AppLogger::AppLogger(fs::path folder)
    : folder_(std::move(folder)), logURL_(folder_.empty() ? fs::path() : folder_ / "app.log"),
      queue_(std::make_unique<SerialExecutor>("talvora.logger")) {
    // The log is shown and copied from the diagnostics window and carries what the user said:
    // private to the user, also when an earlier version left it readable to others.
    if (!folder_.empty() && createPrivateFolder(folder_, folder_ == defaultFolder())) {
        restrictToOwner(logURL_);
        rotateIfNeeded();
    }
}

// Resetting the queue in the body destroys it before the members that queued tasks read through
// this, such as folder_ and logURL_.
AppLogger::~AppLogger() { queue_.reset(); }

void AppLogger::log(AppLogLevel level, const std::string& message, const SystemLogger* osLog) {
    shared().write(level, message);
    if (osLog) osLog->send(level, message);
}

// The message is captured by value because the task runs later on the queue's thread.
void AppLogger::write(AppLogLevel level, const std::string& message) {
    queue_->post([this, level, message] { writeLine(level, message); });
}

void AppLogger::flush() { queue_->drain(); }

// Returns false only when a check or the move fails. A missing file, or one under maxLogSizeBytes,
// lets the write go ahead.
bool AppLogger::rotateIfNeeded() {
    std::error_code ec;
    if (!fs::exists(logURL_, ec)) return !ec;
    auto size = fs::file_size(logURL_, ec);
    if (ec) return false;
    if (size < maxLogSizeBytes) return true;
    auto secs =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    fs::path rotated = folder_ / ("app-" + std::to_string(secs) + ".log");
    // A rotated file for this second already exists: the move fails, as a move onto an existing
    // file would, and the line is dropped.
    if (fs::exists(rotated, ec)) return false;
    fs::rename(logURL_, rotated, ec);
    if (ec) return false;
    // Old files are pruned only after a successful rotation.
    removeOldRotatedFiles();
    return true;
}

void AppLogger::removeOldRotatedFiles() {
    // "app-" + seconds + ".log": the oldest carry the smallest numbers.
    std::vector<std::pair<long long, fs::path>> rotated;
    std::error_code ec;
    // The scan stops at the first directory error.
    for (fs::directory_iterator it(folder_, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.size() <= 8 || name.compare(0, 4, "app-") != 0 || name.compare(name.size() - 4, 4, ".log") != 0)
            continue;
        const std::string digits = name.substr(4, name.size() - 8);
        // A limit of 18 digits keeps std::stoll from overflowing. A length over 8 guarantees at
        // least one digit.
        if (digits.find_first_not_of("0123456789") != std::string::npos || digits.size() > 18) continue;
        rotated.emplace_back(std::stoll(digits), it->path());
    }
    if (rotated.size() <= maxRotatedFiles) return;
    std::sort(rotated.begin(), rotated.end());
    // Removes the oldest files until maxRotatedFiles remain: with 7 files and a limit of 5,
    // indices 0 and 1 go. Removal errors are ignored.
    for (std::size_t i = 0; i + maxRotatedFiles < rotated.size(); ++i) fs::remove(rotated[i].second, ec);
}

void AppLogger::writeLine(AppLogLevel level, const std::string& message) {
    // A failed rotation drops this line.
    if (folder_.empty() || !rotateIfNeeded()) return; // no folder of our own: nothing is written
    std::string line = iso8601Now() + " [" + logLevelTag(level) + "] " + oneLogLine(message) + "\n";
    std::error_code ec;
    if (fs::exists(logURL_, ec)) {
        // "a" appends and "e" is glibc's close-on-exec flag; the line is written unchecked.
        std::FILE* f = std::fopen(logURL_.c_str(), "abe");
        if (!f) return;
        std::fwrite(line.data(), 1, line.size(), f);
        std::fclose(f);
        return;
    }
    // New file: write aside, then move into place.
    fs::path tmp = folder_ / (".app.log." + std::to_string(::getpid()) + ".tmp");
    std::FILE* f = openPrivateFileForWriting(tmp);
    if (!f) return;
    bool ok = std::fwrite(line.data(), 1, line.size(), f) == line.size();
    ok = (std::fclose(f) == 0) && ok;
    // Moving the temp file into place makes app.log appear only once it holds its first line
    // whole. On any failure the temp file is removed.
    if (ok) fs::rename(tmp, logURL_, ec);
    if (!ok || ec) fs::remove(tmp, ec);
}

} // namespace talvora
