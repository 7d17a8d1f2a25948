// The process's own CPU and memory figures.
#include "base/Clock.h"
#include "core/ResourceMonitor.h"
#include "support/Harness.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>

using namespace talvora;
using talvora::test::waitUntil;

TEST(ResourceMonitor, ParsesTheTwoColumnForm) {
    auto ok = ResourceMonitor::parseStatsLine("   3.5 204800\n");
    ASSERT_TRUE(ok);
    EXPECT_DOUBLE_EQ(ok->first, 3.5);
    EXPECT_DOUBLE_EQ(ok->second, 200.0);
    for (const char* bad : {"", "3.5", "abc 100", "3.5 12x", "\n"})
        EXPECT_FALSE(ResourceMonitor::parseStatsLine(bad)) << bad;
}

TEST(ResourceMonitor, SamplesThisProcessFromProc) {
    ResourceMonitor::Sampler sampler;
    auto first = sampler.sample();
    ASSERT_TRUE(first);
    // Resident memory: what the kernel reports for us, in MiB.
    std::ifstream status("/proc/self/status");
    std::string line;
    double rssKiB = 0;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) rssKiB = std::stod(line.substr(6));
    EXPECT_NEAR(first->second, rssKiB / 1024.0, 16.0);

    // Busy for a moment: the CPU figure covers the time since the previous sample, not the lifetime.
    // What the process really got depends on the machine's load, so compare with our own clocks.
    auto cpuNow = [] {
        timespec ts{};
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
        return ts.tv_sec + ts.tv_nsec / 1e9;
    };
    const double cpu0 = cpuNow();
    const auto wall0 = std::chrono::steady_clock::now();
    const auto until = wall0 + std::chrono::milliseconds(400);
    volatile double x = 0;
    while (std::chrono::steady_clock::now() < until) x += 1.0;
    auto busy = sampler.sample();
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
    const double expected = 100.0 * (cpuNow() - cpu0) / wall;
    ASSERT_TRUE(busy);
    EXPECT_NEAR(busy->first, expected, 20.0);
    EXPECT_GT(busy->first, 5.0); // far above the lifetime average of an idle test process

    ResourceMonitor::Sampler missing{"/proc/does-not-exist"};
    EXPECT_FALSE(missing.sample());
}

// A process's /proc folder with no CPU time spent and the given resident memory.
struct FakeProc {
    test::ScopedXdgHome home;
    std::filesystem::path dir = home.root() / "proc";
    FakeProc() {
        std::filesystem::create_directories(dir);
        std::ofstream stat(dir / "stat");
        stat << "4242 (fake app) S";
        for (int field = 4; field <= 52; ++field) stat << " 0";
        stat << "\n";
    }
    void resident(int kib) { std::ofstream(dir / "status") << "Name:\tfake\nVmRSS:\t  " << kib << " kB\n"; }
};

TEST(ResourceMonitor, PublishesAtOnceThenEveryFiveSecondsOnlyTheFiguresThatChanged) {
    FakeProc proc;
    proc.resident(204800);
    ManualClock clock;
    ResourceMonitor monitor(&clock, nullptr, proc.dir.string());
    int cpuNotices = 0, memoryNotices = 0;
    QObject::connect(&monitor, &ResourceMonitor::appCPUChanged, [&](double) { ++cpuNotices; });
    QObject::connect(&monitor, &ResourceMonitor::appMemoryMBChanged, [&](double) { ++memoryNotices; });
    monitor.startPolling();
    ASSERT_TRUE(waitUntil([&] { return memoryNotices == 1; }, 5.0)) << "the first sample comes at once";
    EXPECT_DOUBLE_EQ(monitor.appMemoryMB(), 200.0);
    EXPECT_EQ(monitor.appCPU(), 0.0);
    EXPECT_EQ(cpuNotices, 0) << "0 % is no change from the start";

    // Ticks whose figures are the same announce nothing; a changed figure is announced alone.
    clock.advance(5);
    clock.advance(5);
    talvora::test::spinFor(0.3);
    EXPECT_EQ(memoryNotices, 1);
    proc.resident(102400);
    clock.advance(5);
    ASSERT_TRUE(waitUntil([&] { return memoryNotices == 2; }, 5.0));
    EXPECT_DOUBLE_EQ(monitor.appMemoryMB(), 100.0);
    EXPECT_EQ(cpuNotices, 0);

    monitor.stopPolling();
    EXPECT_FALSE(monitor.isPolling());
    proc.resident(51200);
    clock.advance(20);
    talvora::test::spinFor(0.3);
    EXPECT_EQ(memoryNotices, 2);
    EXPECT_DOUBLE_EQ(monitor.appMemoryMB(), 100.0) << "no sample after stopping";
}
