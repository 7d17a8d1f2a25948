#pragma once
// The application's plain-text log: one line per event, "time [LEVEL] message\n", appended by a
// serial worker so callers never wait for the file. The file rotates aside at 5 MiB; a few of the
// newest rotated files are kept and older ones removed.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

namespace talvora {

class SerialExecutor;

enum class AppLogLevel { debug, info, warn, error };

const char* logLevelTag(AppLogLevel level);

// A handle on the system log (the journal here) for one subsystem and category.
class SystemLogger {
public:
    SystemLogger(std::string subsystem, std::string category);
    // Sends the message with the level's system-log priority (warn maps to error, as error does).
    // Silently does nothing when there is no journal.
    void send(AppLogLevel level, const std::string& message) const;

    const std::string& subsystem() const { return subsystem_; }
    const std::string& category() const { return category_; }

    // The handles the components use: subsystem "com.brennic.talvora" and the given category.
    static const SystemLogger& forCategory(const std::string& category);

private:
    std::string subsystem_;
    std::string category_;
};

class AppLogger {
public:
    static constexpr std::uint64_t maxLogSizeBytes = 5 * 1024 * 1024;
    // Rotated files kept beside app.log; a rotation removes the oldest beyond this many.
    static constexpr std::size_t maxRotatedFiles = 5;

    // The process-wide logger writing to the default location ($XDG_STATE_HOME/Talvora/app.log).
    static AppLogger& shared();

    // A logger writing into the given folder (tests; the shared instance uses the default folder).
    explicit AppLogger(std::filesystem::path folder);
    ~AppLogger();

    AppLogger(const AppLogger&) = delete;
    AppLogger& operator=(const AppLogger&) = delete;

    // Writes one line to the shared logger's file and, when a system logger is given, mirrors the
    // message there.
    static void log(AppLogLevel level, const std::string& message, const SystemLogger* osLog = nullptr);

    // The same, on this instance.
    void write(AppLogLevel level, const std::string& message);

    const std::filesystem::path& logURL() const { return logURL_; }
    const std::filesystem::path& folder() const { return folder_; }

    // Blocks until every line queued so far has been handled (tests, shutdown).
    void flush();

    // The default log folder: $XDG_STATE_HOME/Talvora, else ~/.local/state/Talvora; empty when that
    // folder is refused (see UserFolders.h), and a logger without a folder writes nothing.
    static std::filesystem::path defaultFolder();

private:
    bool rotateIfNeeded();
    void removeOldRotatedFiles();
    void writeLine(AppLogLevel level, const std::string& message);

    std::filesystem::path folder_;
    std::filesystem::path logURL_;
    std::unique_ptr<SerialExecutor> queue_;
};

inline void logDebug(const std::string& m) { AppLogger::log(AppLogLevel::debug, m); }
inline void logInfo(const std::string& m) { AppLogger::log(AppLogLevel::info, m); }
inline void logWarn(const std::string& m) { AppLogger::log(AppLogLevel::warn, m); }
inline void logError(const std::string& m) { AppLogger::log(AppLogLevel::error, m); }

// The message as one line, whatever it holds (a peer's words among it): control characters and
// the Unicode line breaks written as escapes (a line break as \n, a tab as \t, others as \xHH or
// \uHHHH), so no message can end its line or make one that looks like another event's.
std::string oneLogLine(const std::string& message);

// ISO 8601 UTC with milliseconds, e.g. "2026-12-15T04:07:08.123Z".
std::string iso8601Now();

} // namespace talvora
