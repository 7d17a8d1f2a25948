#include "core/LocalHistoryStore.h"

#include "core/AppLogger.h"
#include "core/PrivateFiles.h"
#include "core/UserFolders.h"

#include <sqlite3.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <set>
#include <system_error>

namespace fs = std::filesystem;

namespace talvora {

namespace {

constexpr const char* kCreateTable = "CREATE TABLE IF NOT EXISTS transcripts (\n"
                                     "    id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
                                     "    text TEXT NOT NULL,\n"
                                     "    timestamp REAL NOT NULL,\n"
                                     "    duration REAL,\n"
                                     "    model TEXT,\n"
                                     "    language TEXT,\n"
                                     "    source TEXT,\n"
                                     "    raw_text TEXT,\n"
                                     "    rewritten_text TEXT,\n"
                                     "    translated_zh TEXT,\n"
                                     "    detected_language TEXT\n"
                                     ")";

constexpr const char* kInsert =
    "INSERT INTO transcripts (text, timestamp, duration, model, language, source, raw_text, "
    "rewritten_text, detected_language)\nVALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)";

// The columns added to the table after its first layout, with what an older table gets when they
// are added before an insert. Fixed texts only: nothing from outside reaches these statements.
struct LaterColumn {
    const char* name;
    const char* addStatement;
};
constexpr LaterColumn kInsertedColumns[] = {
    {"duration", "ALTER TABLE transcripts ADD COLUMN duration REAL"},
    {"model", "ALTER TABLE transcripts ADD COLUMN model TEXT"},
    {"language", "ALTER TABLE transcripts ADD COLUMN language TEXT"},
    {"source", "ALTER TABLE transcripts ADD COLUMN source TEXT"},
    {"raw_text", "ALTER TABLE transcripts ADD COLUMN raw_text TEXT"},
    {"rewritten_text", "ALTER TABLE transcripts ADD COLUMN rewritten_text TEXT"},
    {"translated_zh", "ALTER TABLE transcripts ADD COLUMN translated_zh TEXT"},
    {"detected_language", "ALTER TABLE transcripts ADD COLUMN detected_language TEXT"},
};

// The five columns a read selects as NULL when an older table lacks them, in select order.
constexpr const char* kReadLaterColumns[] = {"source", "raw_text", "rewritten_text", "translated_zh",
                                             "detected_language"};

// Closes the connection on every path.
struct Connection {
    sqlite3* db = nullptr;
    ~Connection() {
        if (db) sqlite3_close_v2(db);
    }
};

struct Statement {
    sqlite3_stmt* stmt = nullptr;
    ~Statement() {
        if (stmt) sqlite3_finalize(stmt);
    }
};

bool openDatabase(Connection& c, const std::string& path, int flags) {
    if (path.empty()) return false; // SQLite would open a throwaway database
    int rc = sqlite3_open_v2(path.c_str(), &c.db, flags, nullptr);
    if (rc != SQLITE_OK) return false;
    sqlite3_busy_timeout(c.db, LocalHistoryStore::busyTimeoutMs);
    return true;
}

void bindText(sqlite3_stmt* stmt, int index, const std::string& text) {
    sqlite3_bind_text64(stmt, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

void bindOptionalText(sqlite3_stmt* stmt, int index, const std::optional<std::string>& text) {
    if (text)
        bindText(stmt, index, *text);
    else
        sqlite3_bind_null(stmt, index);
}

std::optional<std::string> columnText(sqlite3_stmt* stmt, int index) {
    if (sqlite3_column_type(stmt, index) == SQLITE_NULL) return std::nullopt;
    const unsigned char* p = sqlite3_column_text(stmt, index);
    int n = sqlite3_column_bytes(stmt, index);
    if (!p) return std::string();
    return std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
}

double systemWallTime() {
    using namespace std::chrono;
    return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count() / 1e6;
}

fs::path withSuffix(const fs::path& p, const char* suffix) { return fs::path(p.string() + suffix); }

} // namespace

LocalHistoryStore::LocalHistoryStore(std::string dbPath, WallClock wallClock)
    : dbPath_(std::move(dbPath)), wallClock_(std::move(wallClock)) {}

std::string LocalHistoryStore::defaultDBPath() {
    // The history holds the user's words: never in a folder of another user (nor under /tmp).
    const UserFolder data = findUserFolder(UserFolderKind::data, "Talvora");
    if (!data) {
        sayFolderRefusal("history: " + data.refusal);
        return {};
    }
    const fs::path base = data.path.parent_path();
    const fs::path newPath = base / "Talvora" / "history.db";
    const fs::path oldPath = base / "Dictova" / "history.db";
    std::error_code ec;
    if (fs::exists(newPath, ec)) {
        // Private to the user, also when an earlier version made them readable to others.
        createPrivateFolder(newPath.parent_path(), true);
        restrictToOwner(newPath);
        return newPath.string();
    }
    if (fs::exists(oldPath, ec)) {
        createPrivateFolder(newPath.parent_path(), true);
        history_detail::moveLegacyDatabase(oldPath, newPath);
    }
    return newPath.string();
}

bool history_detail::moveLegacyDatabase(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    if (fs::exists(to, ec)) return false;
    const fs::path temp = to.parent_path() / ("." + to.filename().string() + ".moving");
    auto removeTemp = [&] {
        for (const char* s : {"", "-journal", "-wal", "-shm"}) fs::remove(withSuffix(temp, s), ec);
    };
    removeTemp();
    createPrivateFile(temp); // SQLite gives its journal files the database file's mode

    bool copied = false;
    {
        Connection src, dst;
        // Read-write, so SQLite can replay a hot journal or read the write-ahead log beside it.
        if (openDatabase(src, from.string(), SQLITE_OPEN_READWRITE) &&
            openDatabase(dst, temp.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE)) {
            if (sqlite3_backup* backup = sqlite3_backup_init(dst.db, "main", src.db, "main")) {
                int rc = sqlite3_backup_step(backup, -1);
                int fin = sqlite3_backup_finish(backup);
                copied = rc == SQLITE_DONE && fin == SQLITE_OK;
            }
        }
        if (copied) {
            // The copy must read back as a database (a file that is not one is not moved).
            Statement check;
            copied = sqlite3_prepare_v2(dst.db, "SELECT count(*) FROM sqlite_master", -1, &check.stmt, nullptr) ==
                         SQLITE_OK &&
                     sqlite3_step(check.stmt) == SQLITE_ROW;
        }
    } // both connections close here; closing the last one folds any write-ahead log into the file

    if (copied) {
        fs::rename(temp, to, ec);
        copied = !ec;
    }
    if (!copied) {
        removeTemp();
        return false;
    }
    removeTemp();
    for (const char* s : {"", "-journal", "-wal", "-shm"}) fs::remove(withSuffix(from, s), ec);
    // Only an emptied folder goes; anything else the earlier product left there stays.
    fs::remove(from.parent_path(), ec);
    return true;
}

std::optional<std::set<std::string>> LocalHistoryStore::tableColumns(sqlite3* db, const std::string& table) {
    Statement s;
    // The table name is bound as a value, so no quoting of it is ever needed.
    if (sqlite3_prepare_v2(db, "SELECT name FROM pragma_table_info(?1)", -1, &s.stmt, nullptr) != SQLITE_OK)
        return std::nullopt;
    bindText(s.stmt, 1, table);
    std::set<std::string> names;
    int rc;
    while ((rc = sqlite3_step(s.stmt)) == SQLITE_ROW) {
        if (auto name = columnText(s.stmt, 0)) names.insert(*name);
    }
    if (rc != SQLITE_DONE) return std::nullopt;
    return names;
}

bool LocalHistoryStore::tableHasColumn(sqlite3* db, const std::string& table, const std::string& column) {
    auto names = tableColumns(db, table);
    return names && names->count(column) > 0;
}

bool LocalHistoryStore::insert(const std::string& text, std::optional<double> duration, const std::string& model,
                               const std::string& source, const std::string& rawText,
                               std::optional<std::string> rewrittenText, std::optional<std::string> detectedLanguage) {
    return insert(
        HistoryEntry{text, duration, model, source, rawText, std::move(rewrittenText), std::move(detectedLanguage)});
}

bool LocalHistoryStore::insert(const HistoryEntry& e) {
    const std::optional<std::string> failure = write(e);
    if (failure) logWarn("LocalHistoryStore: a row could not be stored in " + dbPath_ + ": " + *failure);
    if (onInsertEnded) onInsertEnded(failure);
    return !failure;
}

std::optional<std::string> LocalHistoryStore::write(const HistoryEntry& e) {
    const fs::path path(dbPath_);
    if (path.has_parent_path() && !createPrivateFolder(path.parent_path(), false)) {
        std::error_code ec;
        return path.parent_path().string() +
               (fs::exists(path.parent_path(), ec) ? " is not a folder" : " could not be made");
    }
    // Made 0600 before SQLite opens it; its journal files take the database file's mode.
    createPrivateFile(path);

    Connection c;
    // SQLite's own words for what went wrong (a read-only file, a full disk, a lock held too long).
    auto reason = [&] { return std::string(c.db ? sqlite3_errmsg(c.db) : "out of memory"); };
    if (!openDatabase(c, dbPath_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE)) return reason();
    // Take the write lock once, up front: a database another program holds locked fails after one
    // bounded wait instead of one per statement.
    if (sqlite3_exec(c.db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) return reason();
    auto rollback = [&] {
        std::string why = reason();
        sqlite3_exec(c.db, "ROLLBACK", nullptr, nullptr, nullptr);
        return std::optional<std::string>(std::move(why));
    };
    if (sqlite3_exec(c.db, kCreateTable, nullptr, nullptr, nullptr) != SQLITE_OK) return rollback();
    // An older table gets the columns it lacks, so new rows can be stored beside the old ones.
    auto columns = tableColumns(c.db, "transcripts");
    if (!columns) return rollback();
    for (const auto& col : kInsertedColumns) {
        if (!columns->count(col.name)) sqlite3_exec(c.db, col.addStatement, nullptr, nullptr, nullptr);
    }

    {
        Statement s;
        if (sqlite3_prepare_v2(c.db, kInsert, -1, &s.stmt, nullptr) != SQLITE_OK) return rollback();
        bindText(s.stmt, 1, e.text);
        sqlite3_bind_double(s.stmt, 2, wallClock_ ? wallClock_() : systemWallTime());
        if (e.duration)
            sqlite3_bind_double(s.stmt, 3, *e.duration);
        else
            sqlite3_bind_null(s.stmt, 3);
        bindText(s.stmt, 4, e.model);
        sqlite3_bind_null(s.stmt, 5);
        bindText(s.stmt, 6, e.source);
        bindText(s.stmt, 7, e.rawText);
        bindOptionalText(s.stmt, 8, e.rewrittenText);
        bindOptionalText(s.stmt, 9, e.detectedLanguage);
        if (sqlite3_step(s.stmt) != SQLITE_DONE) return rollback();
    }
    if (sqlite3_exec(c.db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) return rollback();
    return std::nullopt;
}

bool LocalHistoryStore::recover() const {
    std::error_code ec;
    if (!fs::exists(dbPath_, ec)) return true;
    Connection c;
    // Read-write and without creating anything: the first read on such a connection finds the hot
    // journal and plays it back, taking the file to its last committed state.
    if (!openDatabase(c, dbPath_, SQLITE_OPEN_READWRITE)) return false;
    Statement s;
    return sqlite3_prepare_v2(c.db, "SELECT count(*) FROM sqlite_master", -1, &s.stmt, nullptr) == SQLITE_OK &&
           sqlite3_step(s.stmt) == SQLITE_ROW;
}

namespace {

enum class ReadOutcome { done, failed, needsRecovery };

// SQLite's answer when a read-only connection meets a hot journal it may not roll back.
bool needsRollback(sqlite3* db) { return sqlite3_extended_errcode(db) == SQLITE_READONLY_ROLLBACK; }

} // namespace

std::optional<std::vector<TranscriptItem>> LocalHistoryStore::read(const HistoryQuery& query) const {
    std::error_code ec;
    if (!fs::exists(dbPath_, ec)) return std::vector<TranscriptItem>{};
    std::vector<TranscriptItem> rows;
    auto attempt = [&]() -> ReadOutcome {
        rows.clear();
        Connection c;
        if (!openDatabase(c, dbPath_, SQLITE_OPEN_READONLY)) return ReadOutcome::failed;
        auto fail = [&] { return needsRollback(c.db) ? ReadOutcome::needsRecovery : ReadOutcome::failed; };

        auto present = tableColumns(c.db, "transcripts");
        if (!present) return fail();
        // A file without the table (an insert never finished creating it) holds no rows yet.
        if (present->empty()) return ReadOutcome::done;
        std::string columns = "id, text, timestamp, duration, model, language";
        for (const char* name : kReadLaterColumns) {
            columns += ", ";
            if (!present->count(name)) columns += "NULL as ";
            columns += name;
        }
        std::string sql = "SELECT " + columns + "\nFROM transcripts\n" +
                          (query.minTimestamp ? "WHERE timestamp > ?" : "") + "\nORDER BY timestamp DESC\nLIMIT ?";
        Statement s;
        if (sqlite3_prepare_v2(c.db, sql.c_str(), -1, &s.stmt, nullptr) != SQLITE_OK) return fail();
        int index = 1;
        if (query.minTimestamp) sqlite3_bind_double(s.stmt, index++, *query.minTimestamp);
        sqlite3_bind_int(s.stmt, index, query.limit < 1 ? 1 : query.limit);

        int rc;
        while ((rc = sqlite3_step(s.stmt)) == SQLITE_ROW) {
            auto text = columnText(s.stmt, 1);
            if (!text) continue;
            TranscriptItem item;
            item.historyId = sqlite3_column_int64(s.stmt, 0);
            item.text = std::move(*text);
            item.timestamp = sqlite3_column_double(s.stmt, 2);
            if (sqlite3_column_type(s.stmt, 3) != SQLITE_NULL) item.duration = sqlite3_column_double(s.stmt, 3);
            item.model = columnText(s.stmt, 4);
            item.language = columnText(s.stmt, 5);
            if (auto source = columnText(s.stmt, 6)) item.source = TranscriptItem::sourceFromRaw(*source);
            item.rawText = columnText(s.stmt, 7);
            item.rewrittenText = columnText(s.stmt, 8);
            item.translatedZh = columnText(s.stmt, 9);
            item.detectedLanguage = columnText(s.stmt, 10);
            rows.push_back(std::move(item));
        }
        return rc == SQLITE_DONE ? ReadOutcome::done : fail();
    };
    ReadOutcome outcome = attempt();
    if (outcome == ReadOutcome::needsRecovery && recover()) outcome = attempt();
    if (outcome != ReadOutcome::done) return std::nullopt;
    return rows;
}

std::vector<TranscriptItem> LocalHistoryStore::fetch(const HistoryQuery& query) const {
    return read(query).value_or(std::vector<TranscriptItem>{});
}

} // namespace talvora
