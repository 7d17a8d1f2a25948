/*
 * Tests HistoryManager against a real LocalHistoryStore kept in a scoped XDG home: polling on a
 * manual clock, the newest page, clearing and how it is kept in preferences, per-row original-text
 * toggles, and failed reads. The fixture's store takes each row's timestamp from `stamp`, so rows
 * sort in the order the test adds them. The manager reads only when refresh() is called or a
 * polling tick comes due, and a tick comes due only when the test advances the clock. Spy counts a
 * signal's emissions, so each test can check that only real changes are announced.
 */
#include "core/HistoryManager.h"
#include "core/PreferencesManager.h"
#include "support/Harness.h"

#include <fstream>
#include <gtest/gtest.h>

using namespace talvora;

namespace {

// Counts a signal's emissions.
struct Spy {
    int n = 0;
    template <class Sig>
    Spy(HistoryManager* obj, Sig sig) {
        // The lambda captures this, so a Spy must stay where it was built for as long as the
        // object can emit the signal.
        QObject::connect(obj, sig, [this] { ++n; });
    }
    int count() const { return n; }
};

struct Fixture {
    test::ScopedXdgHome home;
    ManualClock clock{1000.0, 5000.0};
    // The store's wall clock returns this field, so each row is stamped with whatever stamp holds
    // at insert time.
    double stamp = 100.0;
    // The lambda captures this, so a Fixture must not be copied or moved once built.
    LocalHistoryStore store{(home.data() / "Talvora" / "history.db").string(), [this] { return stamp; }};
    PreferencesManager prefs;

    void add(const std::string& text, std::optional<std::string> rewritten = std::nullopt) {
        // Bumping before the insert keeps the stamps strictly rising: the first add is stamped
        // 101, the twentieth 120.
        stamp += 1.0;
        ASSERT_TRUE(store.insert(text, std::nullopt, "m", "push", text, rewritten));
    }
};

} // namespace

TEST(HistoryManager, PollsEveryTwoAndAHalfSecondsAndKeepsTheNewestPage) {
    Fixture f;
    for (int i = 1; i <= 20; ++i) f.add("row " + std::to_string(i));
    HistoryManager list(f.store, f.prefs, f.clock);
    Spy changed(&list, &HistoryManager::recentHistoryChanged);
    // Starting the polling reads nothing at once; the first read comes with the first tick.
    list.startPolling();
    f.clock.advance(2.4);
    EXPECT_TRUE(list.recentHistory().empty()); // nothing read before the first tick
    f.clock.advance(0.1);
    // The page holds 15 rows, newest first: of rows 1 to 20 it keeps rows 20 down to 6.
    ASSERT_EQ(list.recentHistory().size(), 15u);
    EXPECT_EQ(list.recentHistory().front().text, "row 20");
    EXPECT_EQ(list.recentHistory().back().text, "row 6");
    EXPECT_EQ(changed.count(), 1);
    // Three more ticks over unchanged rows.
    f.clock.advance(2.5 * 3);
    EXPECT_EQ(changed.count(), 1) << "re-reads of unchanged rows announce nothing";
    f.add("row 21");
    f.clock.advance(2.5);
    EXPECT_EQ(changed.count(), 2);
    EXPECT_EQ(list.recentHistory().front().text, "row 21");
    // After stopping, no tick reads again, so row 22 never shows.
    list.stopPolling();
    f.add("row 22");
    f.clock.advance(10);
    EXPECT_EQ(list.recentHistory().front().text, "row 21");
}

TEST(HistoryManager, ClearingHidesRowsAcrossRestartsAndIgnoresBadStoredTimes) {
    Fixture f;
    f.add("old");
    // Rows added from here on are stamped one second before the wall time at which the view is
    // cleared.
    f.stamp = f.clock.wallTime() - 1; // rows stamped before the clearing
    {
        HistoryManager list(f.store, f.prefs, f.clock);
        list.refresh();
        ASSERT_EQ(list.recentHistory().size(), 1u);
        Spy cleared(&list, &HistoryManager::historyClearedAtChanged);
        // clearView records the current wall time as the cut-off, and rows stamped before it are
        // hidden.
        list.clearView();
        EXPECT_TRUE(list.recentHistory().empty());
        EXPECT_EQ(list.historyClearedAt(), f.clock.wallTime());
        EXPECT_EQ(cleared.count(), 1);
        list.refresh();
        EXPECT_TRUE(list.recentHistory().empty());
    }
    // A new manager on the same preferences still hides the old row, so the cut-off is kept there.
    HistoryManager restarted(f.store, f.prefs, f.clock);
    restarted.refresh();
    EXPECT_TRUE(restarted.recentHistory().empty());
    f.stamp = f.clock.wallTime() + 5;
    f.add("new");
    restarted.refresh();
    ASSERT_EQ(restarted.recentHistory().size(), 1u);
    EXPECT_EQ(restarted.recentHistory()[0].text, "new");

    // Zero, negative, non-finite and non-numeric stored values all read as "never cleared".
    for (const char* bad : {"0", "-5", "nan", "inf", "soon"}) {
        f.prefs.saveRaw("historyClearedAt", QString(bad));
        HistoryManager list(f.store, f.prefs, f.clock);
        EXPECT_FALSE(list.historyClearedAt()) << bad;
    }
}

TEST(HistoryManager, OriginalTextTogglesFollowRowsAndAreDroppedWhenTheyLeave) {
    Fixture f;
    f.add("first", std::string("First."));
    HistoryManager list(f.store, f.prefs, f.clock);
    list.refresh();
    const auto id = list.recentHistory()[0].historyId;
    Spy ids(&list, &HistoryManager::historyOriginalDisplayIdsChanged);
    list.setShowsOriginal(id, true);
    // Setting the same value again must not emit a second time.
    list.setShowsOriginal(id, true); // same value: no signal
    EXPECT_EQ(ids.count(), 1);
    list.refresh();
    EXPECT_EQ(list.historyOriginalDisplayIds().count(id), 1u);
    EXPECT_EQ(list.displayMode(list.recentHistory()[0]), HistoryDisplayMode::original);

    // Fifteen newer rows push the toggled row off the 15-row page, so its toggle is dropped.
    for (int i = 0; i < 15; ++i) f.add("more " + std::to_string(i));
    list.refresh();
    EXPECT_TRUE(list.historyOriginalDisplayIds().empty());
}

// A missing database is an empty history; one that cannot be read is reported as such and the
// list keeps what it showed, until a read succeeds again.
TEST(HistoryManager, AMissingDatabaseIsEmptyAndAnUnreadableOneIsAFailedRead) {
    Fixture f;
    HistoryManager list(f.store, f.prefs, f.clock);
    Spy failed(&list, &HistoryManager::historyReadFailedChanged);
    list.refresh();
    EXPECT_TRUE(list.recentHistory().empty());
    EXPECT_FALSE(list.historyReadFailed());
    f.add("shown");
    list.refresh();
    ASSERT_EQ(list.recentHistory().size(), 1u);

    // The real database is moved aside and a file of 4096 'z' bytes takes its place, which SQLite
    // cannot read as a database.
    std::filesystem::rename(f.store.dbPath(), f.store.dbPath() + ".aside");
    { std::ofstream(f.store.dbPath()) << std::string(4096, 'z'); }
    list.refresh();
    // Two failed reads in a row change the failed flag only once, so the signal fires once.
    list.refresh();
    EXPECT_TRUE(list.historyReadFailed());
    EXPECT_EQ(failed.count(), 1);
    ASSERT_EQ(list.recentHistory().size(), 1u) << "a failed read is not an empty list";

    // With the database back, the next read succeeds, which clears the flag and emits again.
    std::filesystem::rename(f.store.dbPath() + ".aside", f.store.dbPath());
    list.refresh();
    EXPECT_FALSE(list.historyReadFailed());
    EXPECT_EQ(failed.count(), 2);
    EXPECT_EQ(list.recentHistory().size(), 1u);
}
