// The power source from UPower on the mock system bus and from a fake power_supply tree.
#include "base/Clock.h"
#include "base/MainThread.h"
#include "core/PowerMonitor.h"
#include "platform/power/PowerSourceReaders.h"
#include "support/Harness.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>

using namespace talvora;
using talvora::test::waitUntil;

namespace {

namespace fs = std::filesystem;

// Creates the parent folders first, so a supply's folder appears on its first write; the trailing
// newline mirrors how sysfs attribute files end, so the reader under test must cope with it.
void writeFile(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text << "\n";
}

// A fake sysfs root in a temporary directory that is removed with the struct; supply() writes a
// type file and one attribute under class/power_supply/<name>, and calling it again for the same
// name overwrites them, which later tests use to change the power state.
struct SupplyTree {
    QTemporaryDir dir;
    fs::path root() const { return fs::path(dir.path().toStdString()); }
    void supply(const std::string& name, const std::string& type, const std::string& key, const std::string& value) {
        const fs::path d = root() / "class" / "power_supply" / name;
        writeFile(d / "type", type);
        writeFile(d / key, value);
    }
};

// True only when the harness script's shell command exits with status 0; its standard output is
// thrown away.
bool sysbusCtl(const std::string& args) {
    const std::string cmd = std::string(TALVORA_SOURCE_DIR) + "/tests/harness/sysbus-ctl " + args + " >/dev/null";
    return std::system(cmd.c_str()) == 0;
}

} // namespace

TEST(PowerMonitor, SysfsTreeGivesTheSource) {
    struct Case {
        const char* what;
        std::vector<std::array<std::string, 4>> supplies;
        PowerSource expected;
    };
    // In these cases only an online Mains or USB supply is expected to give ac, and battery only
    // with mains present but offline; a lone battery, whatever its status, is expected to stay
    // unknown.
    const Case cases[] = {
        {"no supplies (a desktop)", {}, PowerSource::unknown},
        {"mains online", {{"AC", "Mains", "online", "1"}, {"BAT0", "Battery", "status", "Charging"}}, PowerSource::ac},
        {"mains offline, battery discharging",
         {{"AC", "Mains", "online", "0"}, {"BAT0", "Battery", "status", "Discharging"}},
         PowerSource::battery},
        {"battery full, no mains file", {{"BAT0", "Battery", "status", "Full"}}, PowerSource::unknown},
        {"battery state unknown", {{"BAT0", "Battery", "status", "Unknown"}}, PowerSource::unknown},
        {"battery not charging", {{"BAT0", "Battery", "status", "Not charging"}}, PowerSource::unknown},
        {"USB-C supply online",
         {{"ucsi", "USB", "online", "1"}, {"BAT0", "Battery", "status", "Discharging"}},
         PowerSource::ac},
    };
    for (const auto& c : cases) {
        SupplyTree tree;
        // Each case gets a fresh tree and a fresh reader, so no supply files carry over from the
        // case before.
        for (const auto& s : c.supplies) tree.supply(s[0], s[1], s[2], s[3]);
        EXPECT_EQ(makeSysfsReader(tree.root().string())->read(), c.expected) << c.what;
    }
}

TEST(PowerMonitor, HeartbeatRereadsAndSignalsOnlyChanges) {
    SupplyTree tree;
    tree.supply("AC", "Mains", "online", "1");
    ManualClock clock;
    PowerMonitor monitor(makeSysfsReader(tree.root().string()), &clock);
    std::vector<PowerSource> changes;
    int reads = 0;
    QObject::connect(&monitor, &PowerMonitor::powerSourceChanged, [&](PowerSource s) { changes.push_back(s); });
    QObject::connect(&monitor, &PowerMonitor::powerSourceRead, [&](PowerSource) { ++reads; });
    // Before startMonitoring nothing has been read, so the source is still unknown.
    EXPECT_EQ(monitor.powerSource(), PowerSource::unknown);
    monitor.startMonitoring();
    // The first read comes from starting alone, with no clock advance.
    ASSERT_TRUE(waitUntil([&] { return reads == 1; }));
    EXPECT_TRUE(monitor.hasRead());
    EXPECT_EQ(monitor.powerSource(), PowerSource::ac);

    // One 30-second heartbeat; the re-read yields ac again, so powerSourceRead fires but
    // powerSourceChanged does not.
    clock.advance(30); // same value: read, not changed
    ASSERT_TRUE(waitUntil([&] { return reads == 2; }));
    EXPECT_EQ(changes, std::vector<PowerSource>{PowerSource::ac});

    tree.supply("AC", "Mains", "online", "0");
    tree.supply("BAT0", "Battery", "status", "Discharging");
    // 29 seconds after the last tick is one short of the next heartbeat, so after spinning 50 ms
    // the old ac value must remain; the 30th second below triggers the read.
    clock.advance(29);
    talvora::test::spinFor(0.05);
    EXPECT_EQ(monitor.powerSource(), PowerSource::ac);
    clock.advance(1);
    ASSERT_TRUE(waitUntil([&] { return monitor.powerSource() == PowerSource::battery; }));
    EXPECT_EQ(changes, (std::vector<PowerSource>{PowerSource::ac, PowerSource::battery}));
}

// UPower on the system bus may keep a caller waiting: the start and every heartbeat only hand the
// read to the monitor's worker, the source is published on the main thread when it is in, and
// ticks that come while a read still waits are folded into one read after it.
TEST(PowerMonitor, ReadsRunOffTheMainThread) {
    // Each read blocks until release() or 3 seconds pass, counting all reads and those made on the
    // main thread; watch reports false, so only the start and heartbeats prompt reads.
    class SlowReader : public PowerSourceReader {
    public:
        std::mutex m;
        std::condition_variable cv;
        bool open = false;
        std::atomic<int> reads{0}, readsOnMain{0};
        PowerSource read() override {
            ++reads;
            if (isMainThread()) ++readsOnMain;
            std::unique_lock lock(m);
            cv.wait_for(lock, std::chrono::seconds(3), [&] { return open; });
            return PowerSource::battery;
        }
        bool watch(std::function<void()>) override { return false; }
        void release() {
            {
                std::lock_guard lock(m);
                open = true;
            }
            cv.notify_all();
        }
    };
    // The reference is taken before ownership moves into the monitor, which keeps the reader alive
    // for the rest of the test.
    auto owned = std::make_unique<SlowReader>();
    SlowReader& reader = *owned;
    ManualClock clock;
    PowerMonitor monitor(std::move(owned), &clock);
    std::vector<PowerSource> published;
    QObject::connect(&monitor, &PowerMonitor::powerSourceRead, [&](PowerSource s) { published.push_back(s); });
    monitor.startMonitoring();
    // Two heartbeats land while the start read is still blocked in the reader.
    clock.advance(30);
    clock.advance(30);
    EXPECT_TRUE(waitUntil([&] { return reader.reads.load() == 1; }, 1.0));
    EXPECT_TRUE(published.empty()) << "nothing published before the read is in";
    EXPECT_FALSE(monitor.hasRead());
    EXPECT_EQ(monitor.powerSource(), PowerSource::unknown);
    reader.release();
    // Two publications are expected: the start read, then one read standing for both ticks.
    ASSERT_TRUE(waitUntil([&] { return published.size() == 2; }));
    EXPECT_EQ(monitor.powerSource(), PowerSource::battery);
    talvora::test::spinFor(0.05);
    EXPECT_EQ(reader.reads.load(), 2) << "the two ticks while it waited made one more read";
    EXPECT_EQ(reader.readsOnMain.load(), 0);
}

TEST(PowerMonitor, FollowsUPowerOnBatteryOnTheSystemBus) {
    // The test is skipped when the harness has no system bus.
    TALVORA_REQUIRE(systemBus);
    ASSERT_TRUE(sysbusCtl("on-battery false"));
    // Checks that UPower answers before the monitor relies on it, so a dead mock bus fails here
    // with a clear message.
    ASSERT_TRUE(makeUPowerReader()) << "UPower does not answer on the mock bus";
    ManualClock clock; // no heartbeat ticks: changes must come from the bus signal
    PowerMonitor monitor(makeDefaultPowerSourceReader(), &clock); // the application's own reader
    std::vector<PowerSource> changes;
    QObject::connect(&monitor, &PowerMonitor::powerSourceChanged, [&](PowerSource s) { changes.push_back(s); });
    monitor.startMonitoring();
    // Up to 5 seconds for the first read over the bus.
    ASSERT_TRUE(waitUntil([&] { return monitor.hasRead(); }, 5.0));
    EXPECT_EQ(monitor.powerSource(), PowerSource::ac);

    ASSERT_TRUE(sysbusCtl("on-battery true"));
    EXPECT_TRUE(waitUntil([&] { return monitor.powerSource() == PowerSource::battery; }, 5.0));
    ASSERT_TRUE(sysbusCtl("on-battery false"));
    EXPECT_TRUE(waitUntil([&] { return monitor.powerSource() == PowerSource::ac; }, 5.0));
    // The first entry is ac because the monitor starts from unknown, so the start read counts as a
    // change.
    EXPECT_EQ(changes, (std::vector<PowerSource>{PowerSource::ac, PowerSource::battery, PowerSource::ac}));
}
