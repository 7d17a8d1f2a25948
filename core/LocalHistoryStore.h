#pragma once
// The transcript history: one SQLite file, table "transcripts". Every operation opens its own
// connection and closes it before returning; no handle is kept or shared between threads.

#include "core/TranscriptItem.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

struct sqlite3;

namespace talvora {

struct HistoryQuery {
    int limit = 15;                     // below 1 reads one row
    std::optional<double> minTimestamp; // only rows strictly later than this
};

// The row the callers hand over; the time stamp is taken by the store.
struct HistoryEntry {
    std::string text;
    std::optional<double> duration;
    std::string model;
    std::string source; // "push" or "background"
    std::string rawText;
    std::optional<std::string> rewrittenText;
    std::optional<std::string> detectedLanguage;
};

class LocalHistoryStore {
public:
    // Seconds since 1970; the store stamps rows with it (tests pass their own).
    using WallClock = std::function<double()>;

    explicit LocalHistoryStore(std::string dbPath, WallClock wallClock = {});

    // $XDG_DATA_HOME/Talvora/history.db. On the way, a database the earlier product left in
    // $XDG_DATA_HOME/Dictova is moved over once (with its journal files), when the new one is absent.
    // Empty when the folder is refused (see UserFolders.h): nothing is then read or stored.
    static std::string defaultDBPath();

    const std::string& dbPath() const { return dbPath_; }

    // Appends one row. True only when the row is in the database; false when the folder, the file
    // or the statement failed (a locked, read-only or corrupt database stores nothing): then a
    // warning line gives the reason (never the row's text). onInsertEnded hears each outcome.
    bool insert(const HistoryEntry& entry);
    bool insert(const std::string& text, std::optional<double> duration, const std::string& model,
                const std::string& source, const std::string& rawText,
                std::optional<std::string> rewrittenText = std::nullopt,
                std::optional<std::string> detectedLanguage = std::nullopt);

    // The newest rows, newest first; none when the database is there but cannot be read (locked,
    // corrupt, not a database). A missing file reads as empty and is never created by a read.
    // Columns an older table lacks read as absent. A write that a crash left half done is rolled
    // back first (see recover()), so it does not keep every read failing.
    std::optional<std::vector<TranscriptItem>> read(const HistoryQuery& query) const;
    // The same, with a failed read as an empty list (for callers to whom both mean "nothing found").
    std::vector<TranscriptItem> fetch(const HistoryQuery& query) const;

    // Rolls back the write that an application stopped half way (its hot journal), which a
    // read-only connection cannot do. True when the database is readable afterwards or absent.
    bool recover() const;

    // How long an operation waits for another connection's lock before giving up.
    static constexpr int busyTimeoutMs = 1000;

    // Told after each insert, on the inserting thread: nothing when the row was stored, else why not.
    std::function<void(const std::optional<std::string>& failure)> onInsertEnded;

private:
    // Stores the row; the reason when it could not.
    std::optional<std::string> write(const HistoryEntry& entry);

    static bool tableHasColumn(sqlite3* db, const std::string& table, const std::string& column);
    static std::optional<std::set<std::string>> tableColumns(sqlite3* db, const std::string& table);

    std::string dbPath_;
    WallClock wallClock_;
};

namespace history_detail {
// Moves the earlier product's database at `from` to `to` (which must not exist) through SQLite's
// backup API, so a write-ahead log or hot journal beside it is carried over. On success deletes the
// earlier file and its companions, then the earlier folder only when nothing else is left in it.
bool moveLegacyDatabase(const std::filesystem::path& from, const std::filesystem::path& to);
} // namespace history_detail

} // namespace talvora
