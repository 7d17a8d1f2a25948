/*
 * Tests LocalHistoryStore directly on SQLite files in a scoped XDG home: lazy creation, round
 * trips of every field, paging by a limit and a strict lower time bound, older schemas, corrupt,
 * locked, crashed and unwritable files, the reasons given for failed inserts, bound parameters,
 * defaultDBPath's one-time move of an earlier database, and file permissions. RawDb connections
 * and a forked child act as other programs on the same file, so locks, hot journals and WAL files
 * are real SQLite state. FixedClock supplies the insert timestamps, which keeps the newest-first
 * order checks deterministic.
 */
#include "core/LocalHistoryStore.h"
#include "support/Harness.h"

#include <sqlite3.h>

#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <sys/wait.h>
#include <unistd.h>

using namespace talvora;
namespace fs = std::filesystem;

namespace {

// A raw connection for arranging and inspecting databases the way another program would.
struct RawDb {
    // Null until the open succeeds; sqlite3_close on a null handle does nothing.
    sqlite3* db = nullptr;
    // sqlite3_open creates the file if it is absent. EXPECT rather than ASSERT because a
    // constructor cannot return early.
    explicit RawDb(const fs::path& p) { EXPECT_EQ(sqlite3_open(p.c_str(), &db), SQLITE_OK); }
    ~RawDb() { sqlite3_close(db); }
    // Returns SQLite's result code; error text is not collected.
    int exec(const std::string& sql) { return sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr); }
};

// Read in binary, so a file the store must leave alone can be compared byte for byte.
std::string readAll(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

struct FixedClock {
    double t = 1000.0;
    // The returned lambda captures this, so the FixedClock must outlive the store; setting t
    // before each insert sets that row's timestamp.
    LocalHistoryStore::WallClock fn() {
        return [this] { return t; };
    }
};

// Another process that dies in the middle of a large insert, the way the application does when it
// crashes while storing a row: its changes are partly in the database file, its journal is left hot.
void crashDuringInsert(const fs::path& path) {
    // A separate process, so its exit really skips every SQLite clean-up.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        sqlite3* db = nullptr;
        // Exit code 2 marks a failed open, and the parent's check for exit code 0 then fails.
        if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) _exit(2);
        // A tiny page cache, so the changes spill into the database file before the commit.
        sqlite3_exec(db, "PRAGMA cache_size=2; BEGIN", nullptr, nullptr, nullptr);
        // Each row holds 4000 hex characters (2000 random bytes), about 800 KB over 200 rows, far
        // beyond a two-page cache, so pages reach the file before any commit.
        for (int i = 0; i < 200; ++i)
            sqlite3_exec(db,
                         "INSERT INTO transcripts (text, timestamp) VALUES (hex(randomblob(2000)), 5000.0)",
                         nullptr, nullptr, nullptr);
        // _exit runs no destructors and no atexit handlers, so nothing rolls the transaction back
        // or removes the journal.
        _exit(0); // no commit, no close
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // A leftover -journal file is what makes the next opener roll the half-done insert back.
    ASSERT_TRUE(fs::exists(fs::path(path.string() + "-journal"))) << "no journal left behind";
}

} // namespace

TEST(LocalHistoryStore, ReadsBeforeFirstInsertAreEmptyAndCreateNothing) {
    test::ScopedXdgHome home;
    const fs::path path = home.data() / "Talvora" / "history.db";
    LocalHistoryStore store(path.string());
    // Reading a history that does not exist yet gives no rows and does not even create the folder.
    EXPECT_TRUE(store.fetch({15, std::nullopt}).empty());
    EXPECT_FALSE(fs::exists(path.parent_path()));

    // The first insert creates the folder and the file.
    EXPECT_TRUE(store.insert("hello", std::nullopt, "0.6B-8bit", "push", "hello"));
    EXPECT_TRUE(fs::exists(path));
    auto rows = store.fetch({15, std::nullopt});
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].text, "hello");
    EXPECT_EQ(rows[0].model, "0.6B-8bit");
    EXPECT_EQ(rows[0].source, TranscriptItem::Source::push);
    EXPECT_EQ(rows[0].rawText, "hello");
    // Fields that were not given read as absent, not as empty values.
    EXPECT_FALSE(rows[0].rewrittenText);
    EXPECT_FALSE(rows[0].language);
    EXPECT_FALSE(rows[0].duration);
}

TEST(LocalHistoryStore, RoundTripsEveryFieldAndOrdersNewestFirst) {
    test::ScopedXdgHome home;
    FixedClock clock;
    LocalHistoryStore store((home.data() / "h.db").string(), clock.fn());
    // The stamps go 100.5, 200.25, 150, so newest-first order differs from insertion order: "bg",
    // "odd", then the first row.
    clock.t = 100.5;
    ASSERT_TRUE(store.insert(
        HistoryEntry{"改写后", std::nullopt, "1.7B-4bit", "push", "原文 text", std::string("改写后"), std::nullopt}));
    clock.t = 200.25;
    ASSERT_TRUE(store.insert(HistoryEntry{"bg", 1.75, "0.6B-8bit", "background", "", std::nullopt, std::string("en")}));
    clock.t = 150;
    ASSERT_TRUE(store.insert("odd", std::nullopt, "m", "elsewhere", "odd"));

    auto rows = store.fetch({15, std::nullopt});
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].text, "bg");
    EXPECT_DOUBLE_EQ(rows[0].timestamp, 200.25);
    EXPECT_EQ(rows[0].duration, 1.75);
    EXPECT_EQ(rows[0].source, TranscriptItem::Source::background);
    EXPECT_EQ(rows[0].rawText, std::string()); // empty, not absent
    EXPECT_EQ(rows[0].detectedLanguage, "en");
    EXPECT_EQ(rows[1].text, "odd");
    // "elsewhere" is not a known source, so it reads as no source at all.
    EXPECT_FALSE(rows[1].source); // unknown source reads as absent
    EXPECT_EQ(rows[2].rewrittenText, "改写后");
    EXPECT_EQ(rows[2].rawText, "原文 text");

    // An item's identity is its row: reading unchanged rows again gives equal items.
    auto again = store.fetch({15, std::nullopt});
    // Reading the same rows again yields the same ids and equal items.
    EXPECT_EQ(again[2].id(), rows[2].historyId);
    EXPECT_EQ(again, rows);
}

TEST(LocalHistoryStore, LimitAndStrictLowerBound) {
    test::ScopedXdgHome home;
    FixedClock clock;
    LocalHistoryStore store((home.data() / "h.db").string(), clock.fn());
    for (int i = 1; i <= 5; ++i) {
        // Rows r1 to r5 are stamped 10, 20, 30, 40 and 50.
        clock.t = i * 10.0;
        ASSERT_TRUE(store.insert("r" + std::to_string(i), std::nullopt, "m", "push", "x"));
    }
    struct Case {
        int limit;
        std::optional<double> min;
        std::vector<std::string> texts;
    } cases[] = {
        {0, std::nullopt, {"r5"}},        {-3, std::nullopt, {"r5"}},
        {2, std::nullopt, {"r5", "r4"}},  {15, 30.0, {"r5", "r4"}}, // 30 itself is not later than 30
        {15, 29.999, {"r5", "r4", "r3"}}, {15, 50.0, {}},
    };
    // A limit of 0 or -3 still yields just the newest row. Because the bound is strict, min 30
    // leaves out r3, min 29.999 keeps it, and min 50 leaves nothing.
    for (const auto& c : cases) {
        std::vector<std::string> got;
        for (const auto& r : store.fetch({c.limit, c.min})) got.push_back(r.text);
        // An absent bound is printed as -1.
        EXPECT_EQ(got, c.texts) << "limit " << c.limit << " min " << c.min.value_or(-1);
    }
}

TEST(LocalHistoryStore, OlderTableReadsMissingColumnsAsAbsentAndStillTakesRows) {
    test::ScopedXdgHome home;
    const fs::path path = home.data() / "old.db";
    {
        RawDb raw(path);
        // A table without the source, raw_text and rewritten_text columns, as an older schema had.
        ASSERT_EQ(raw.exec("CREATE TABLE transcripts (id INTEGER PRIMARY KEY AUTOINCREMENT, text TEXT NOT NULL, "
                           "timestamp REAL NOT NULL, duration REAL, model TEXT, language TEXT)"),
                  SQLITE_OK);
        ASSERT_EQ(raw.exec("INSERT INTO transcripts (text, timestamp, model) VALUES ('old row', 5, 'm')"), SQLITE_OK);
    }
    LocalHistoryStore store(path.string());
    auto rows = store.fetch({15, std::nullopt});
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].text, "old row");
    // Columns the table lacks read as absent fields.
    EXPECT_FALSE(rows[0].rawText);
    EXPECT_FALSE(rows[0].source);

    // The insert still succeeds on the older table, and reading the new values back shows the
    // table can hold them afterwards.
    EXPECT_TRUE(store.insert("new row", std::nullopt, "m", "push", "new raw", std::string("new row!")));
    rows = store.fetch({15, std::nullopt});
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].rawText, "new raw");
    EXPECT_EQ(rows[0].rewrittenText, "new row!");
    EXPECT_EQ(rows[1].text, "old row");
}

TEST(LocalHistoryStore, CorruptFileIsReportedAndLeftAlone) {
    test::ScopedXdgHome home;
    const fs::path path = home.data() / "h.db";
    // 8192 bytes of 'x' carry no SQLite header.
    const std::string junk(8192, 'x');
    { std::ofstream(path, std::ios::binary) << junk; }
    LocalHistoryStore store(path.string());
    EXPECT_FALSE(store.insert("t", std::nullopt, "m", "push", "t"));
    // read() tells a failure (nullopt) from an empty history; fetch() on the next line turns both
    // into an empty list.
    EXPECT_FALSE(store.read({15, std::nullopt})) << "a corrupt file is not an empty history";
    EXPECT_TRUE(store.fetch({15, std::nullopt}).empty());
    // Recovery refuses a file it cannot open as a database and leaves its bytes untouched, as the
    // next line checks.
    EXPECT_FALSE(store.recover());
    EXPECT_EQ(readAll(path), junk);
}

// After a crash during an insert, the first read rolls the half-written insert back and finds the
// rows stored before it; at start-up the controller does the same before anything is read.
TEST(LocalHistoryStore, AReadAfterACrashDuringAnInsertFindsTheStoredRows) {
    test::ScopedXdgHome home;
    const fs::path path = home.data() / "h.db";
    FixedClock clock;
    LocalHistoryStore store(path.string(), clock.fn());
    ASSERT_TRUE(store.insert("kept one", std::nullopt, "m", "push", "kept one"));
    clock.t += 1;
    ASSERT_TRUE(store.insert("kept two", std::nullopt, "m", "push", "kept two"));
    // Two crashes: after the first, the plain read must roll the journal back itself; after the
    // second, recover() does it first.
    for (bool explicitRecovery : {false, true}) {
        ASSERT_NO_FATAL_FAILURE(crashDuringInsert(path));
        if (explicitRecovery) {
            // A successful recovery leaves no journal behind.
            EXPECT_TRUE(store.recover());
            EXPECT_FALSE(fs::exists(fs::path(path.string() + "-journal")));
        }
        auto rows = store.read({15, std::nullopt});
        ASSERT_TRUE(rows) << "the read failed (explicit recovery: " << explicitRecovery << ")";
        ASSERT_EQ(rows->size(), 2u);
        EXPECT_EQ((*rows)[0].text, "kept two");
        EXPECT_EQ((*rows)[1].text, "kept one");
    }
    // A database that does not exist yet counts as recovered.
    EXPECT_TRUE(LocalHistoryStore((home.data() / "absent.db").string()).recover());
}

TEST(LocalHistoryStore, LockedDatabaseFailsTheInsertAndKeepsRows) {
    test::ScopedXdgHome home;
    const fs::path path = home.data() / "h.db";
    LocalHistoryStore store(path.string());
    ASSERT_TRUE(store.insert("first", std::nullopt, "m", "push", "first"));
    {
        RawDb other(path);
        // The other connection's exclusive lock lasts until its ROLLBACK, so the store can neither
        // write nor read until then.
        ASSERT_EQ(other.exec("BEGIN EXCLUSIVE"), SQLITE_OK);
        EXPECT_FALSE(store.insert("blocked", std::nullopt, "m", "push", "blocked"));
        EXPECT_FALSE(store.read({15, std::nullopt})); // cannot read under an exclusive lock
        other.exec("ROLLBACK");
    }
    // Once the lock is gone, inserts work again and the row written before the lock is still
    // there.
    EXPECT_TRUE(store.insert("second", std::nullopt, "m", "push", "second"));
    auto rows = store.fetch({15, std::nullopt});
    ASSERT_EQ(rows.size(), 2u);
}

TEST(LocalHistoryStore, UnwritableLocationFailsTheInsert) {
    test::ScopedXdgHome home;
    // A regular file where the folder should be: nothing can be created below it.
    { std::ofstream(home.data() / "Talvora") << "not a folder"; }
    // The store's folder would sit below a regular file, so it cannot be created.
    LocalHistoryStore store((home.data() / "Talvora" / "history.db").string());
    EXPECT_FALSE(store.insert("t", std::nullopt, "m", "push", "t"));
    EXPECT_TRUE(store.fetch({15, std::nullopt}).empty());
}

// Each insert's outcome reaches the observer: nothing when the row is in, else the reason (never
// the row's text), for whatever keeps the row out.
TEST(LocalHistoryStore, AFailedInsertSaysWhy) {
    test::ScopedXdgHome home;
    { std::ofstream(home.data() / "file") << "not a folder"; }
    { std::ofstream(home.data() / "junk.db", std::ios::binary) << std::string(8192, 'x'); }
    // The first insert creates the file and its table, so the lock below is taken on a real
    // database.
    LocalHistoryStore locked((home.data() / "locked.db").string());
    ASSERT_TRUE(locked.insert("first", std::nullopt, "m", "push", "first"));
    RawDb other(home.data() / "locked.db");
    // The lock is held through every case and released only after the loop.
    ASSERT_EQ(other.exec("BEGIN EXCLUSIVE"), SQLITE_OK);
    struct Case {
        fs::path path;
        std::optional<std::string> reason; // a part of it
    } cases[] = {
        {home.data() / "fine.db", std::nullopt},
        {home.data() / "file" / "history.db", "/file is not a folder"},
        {home.data() / "junk.db", "file is not a database"},
        {home.data() / "locked.db", "database is locked"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.string());
        LocalHistoryStore store(c.path.string());
        std::vector<std::optional<std::string>> heard;
        store.onInsertEnded = [&](const std::optional<std::string>& failure) { heard.push_back(failure); };
        // insert() reports success exactly when no reason is expected.
        EXPECT_EQ(store.insert("private words", std::nullopt, "m", "push", "private words"), !c.reason);
        // The observer hears exactly once per insert, on success as well.
        ASSERT_EQ(heard.size(), 1u);
        EXPECT_EQ(heard[0].has_value(), c.reason.has_value());
        // The success case has no reason to inspect.
        if (!heard[0] || !c.reason) continue;
        EXPECT_NE(heard[0]->find(*c.reason), std::string::npos) << *heard[0];
        // The reason must never carry the row's text.
        EXPECT_EQ(heard[0]->find("private words"), std::string::npos) << *heard[0];
    }
    other.exec("ROLLBACK");
}

TEST(LocalHistoryStore, TextsAreBoundNotSpliced) {
    test::ScopedXdgHome home;
    LocalHistoryStore store((home.data() / "h.db").string());
    // Text that would change the statement if it were pasted into the SQL; the table survives only
    // if the values are bound as parameters.
    const std::string nasty = "x'); DROP TABLE transcripts; --";
    ASSERT_TRUE(store.insert(nasty, std::nullopt, nasty, "push", nasty));
    // The explicit length keeps the NUL at index 3, and the 10-character text comes back whole.
    ASSERT_TRUE(store.insert(std::string("nul\0inside", 10), std::nullopt, "m", "push", "r"));
    auto rows = store.fetch({15, std::nullopt});
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[1].text, nasty);
    EXPECT_EQ(rows[0].text, std::string("nul\0inside", 10));
}

// ---- the one-time move of the earlier product's database ----

namespace {

// Builds an earlier database in WAL mode whose last rows live only in its -wal file, as a crash of
// the earlier product would leave it, plus an unrelated file in its folder.
void makeLegacyWithWal(const fs::path& folder) {
    fs::create_directories(folder);
    // The live connection works in a sibling folder, so only the copied files end up in the
    // earlier folder.
    const fs::path staging = folder.parent_path() / "staging";
    fs::create_directories(staging);
    RawDb raw(staging / "history.db");
    ASSERT_EQ(raw.exec("PRAGMA journal_mode=WAL"), SQLITE_OK);
    // With automatic checkpoints off, the inserted rows stay in the -wal file and never reach the
    // main file.
    ASSERT_EQ(raw.exec("PRAGMA wal_autocheckpoint=0"), SQLITE_OK);
    ASSERT_EQ(raw.exec("CREATE TABLE transcripts (id INTEGER PRIMARY KEY AUTOINCREMENT, text TEXT NOT NULL, "
                       "timestamp REAL NOT NULL, duration REAL, model TEXT, language TEXT, source TEXT, "
                       "raw_text TEXT, rewritten_text TEXT, translated_zh TEXT, detected_language TEXT)"),
              SQLITE_OK);
    ASSERT_EQ(raw.exec("INSERT INTO transcripts (text, timestamp, source) VALUES ('one', 1, 'push'), "
                       "('two', 2, 'background')"),
              SQLITE_OK);
    // Copy while the connection is open: the rows are in the -wal file only.
    ASSERT_TRUE(fs::exists(staging / "history.db-wal"));
    // The copies are taken while the connection is open, so a move that took only history.db would
    // lose both rows.
    for (const char* s : {"history.db", "history.db-wal", "history.db-shm"}) fs::copy_file(staging / s, folder / s);
    { std::ofstream(folder / "notes.txt") << "keep me"; }
}

} // namespace

TEST(LocalHistoryStore, MovesEarlierDatabaseWithItsLogAndDeletesOnlyWhatMoved) {
    test::ScopedXdgHome home;
    const fs::path legacy = home.data() / "Dictova";
    makeLegacyWithWal(legacy);
    // defaultDBPath performs the move as a side effect before it returns the new path.
    const std::string path = LocalHistoryStore::defaultDBPath();
    EXPECT_EQ(path, (home.data() / "Talvora" / "history.db").string());
    auto rows = LocalHistoryStore(path).fetch({15, std::nullopt});
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].text, "two");
    // The three database files are gone from the earlier folder, while the unrelated notes.txt
    // stays, as the next line checks.
    for (const char* s : {"history.db", "history.db-wal", "history.db-shm"}) EXPECT_FALSE(fs::exists(legacy / s)) << s;
    EXPECT_EQ(readAll(legacy / "notes.txt"), "keep me");
    // The new folder holds the moved database.
    EXPECT_EQ(fs::directory_iterator(home.data() / "Talvora") == fs::directory_iterator(), false);
    for (const auto& entry : fs::directory_iterator(home.data() / "Talvora"))
        EXPECT_EQ(entry.path().filename().string().rfind(".history.db.moving", 0), std::string::npos);
}

TEST(LocalHistoryStore, EmptiedEarlierFolderIsRemoved) {
    test::ScopedXdgHome home;
    const fs::path legacy = home.data() / "Dictova";
    fs::create_directories(legacy);
    LocalHistoryStore((legacy / "history.db").string()).insert("old", std::nullopt, "m", "push", "old");
    // Called only for its side effect: the earlier folder, which held nothing but the database, is
    // moved and then removed.
    LocalHistoryStore::defaultDBPath();
    EXPECT_FALSE(fs::exists(legacy));
    EXPECT_EQ(LocalHistoryStore(LocalHistoryStore::defaultDBPath()).fetch({15, std::nullopt}).size(), 1u);
}

TEST(LocalHistoryStore, EarlierDatabaseIsLeftWhenNewExistsOrItIsNotADatabase) {
    {
        test::ScopedXdgHome home;
        const fs::path legacy = home.data() / "Dictova";
        fs::create_directories(legacy);
        // Both databases exist; the new one wins and the earlier file is not touched.
        LocalHistoryStore((legacy / "history.db").string()).insert("old", std::nullopt, "m", "push", "old");
        LocalHistoryStore((home.data() / "Talvora" / "history.db").string())
            .insert("new", std::nullopt, "m", "push", "new");
        auto before = readAll(legacy / "history.db");
        auto rows = LocalHistoryStore(LocalHistoryStore::defaultDBPath()).fetch({15, std::nullopt});
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0].text, "new");
        EXPECT_EQ(readAll(legacy / "history.db"), before);
    }
    {
        test::ScopedXdgHome home;
        const fs::path legacy = home.data() / "Dictova";
        fs::create_directories(legacy);
        // An earlier file that is not a database is neither moved nor changed.
        const std::string junk(4096, 'j');
        { std::ofstream(legacy / "history.db", std::ios::binary) << junk; }
        const std::string path = LocalHistoryStore::defaultDBPath();
        EXPECT_FALSE(fs::exists(path));
        EXPECT_EQ(readAll(legacy / "history.db"), junk);
        // fs::is_empty would throw on a missing path, so the new folder exists but holds nothing.
        EXPECT_TRUE(fs::is_empty(fs::path(path).parent_path()));
    }
}

// The history holds what the user said: the database and its folder are the user's alone, also
// when an earlier version (or the earlier product) left them readable to others.
TEST(LocalHistoryStore, DatabaseAndItsFolderArePrivateToTheUser) {
    // Masks off the special bits, so only the owner, group and others bits are compared.
    auto mode = [](const fs::path& p) { return fs::status(p).permissions() & fs::perms::mask; };
    // Read and write for the owner only; the folder itself is expected to be owner_all.
    const auto fileMode = fs::perms::owner_read | fs::perms::owner_write;
    const auto readable = fileMode | fs::perms::group_read | fs::perms::others_read;
    {
        test::ScopedXdgHome home;
        const fs::path folder = home.data() / "Talvora";
        LocalHistoryStore store((folder / "history.db").string());
        ASSERT_TRUE(store.insert("secret words", std::nullopt, "m", "push", "secret words"));
        EXPECT_EQ(mode(folder), fs::perms::owner_all);
        EXPECT_EQ(mode(folder / "history.db"), fileMode);

        // The folder and the file are opened up to group and others as an earlier version could
        // have left them; the next defaultDBPath call narrows both again.
        fs::permissions(folder, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
        fs::permissions(folder / "history.db", readable);
        EXPECT_EQ(LocalHistoryStore::defaultDBPath(), (folder / "history.db").string());
        EXPECT_EQ(mode(folder), fs::perms::owner_all);
        EXPECT_EQ(mode(folder / "history.db"), fileMode);
    }
    {
        test::ScopedXdgHome home;
        const fs::path legacy = home.data() / "Dictova";
        fs::create_directories(legacy);
        LocalHistoryStore((legacy / "history.db").string()).insert("old", std::nullopt, "m", "push", "old");
        fs::permissions(legacy / "history.db", readable);
        // A database moved from a file readable by group and others still ends up readable and
        // writable by its owner only.
        const fs::path moved = LocalHistoryStore::defaultDBPath();
        ASSERT_TRUE(fs::exists(moved));
        EXPECT_EQ(mode(moved), fileMode);
        EXPECT_EQ(mode(moved.parent_path()), fs::perms::owner_all);
    }
}
