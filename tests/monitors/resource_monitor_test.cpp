// The process's own CPU and memory figures.
#include "base/Clock.h"
#include "core/ResourceMonitor.h"
#include "support/Harness.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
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

TEST(ResourceMonitor, PublishesAtOnceThenEveryFiveSecondsUntilStopped) {
    ManualClock clock;
    ResourceMonitor monitor(&clock);
    int samples = 0;
    QObject::connect(&monitor, &ResourceMonitor::appMemoryMBChanged, [&](double) { ++samples; });
    monitor.startPolling();
    ASSERT_TRUE(waitUntil([&] { return samples == 1; }, 5.0));
    EXPECT_GT(monitor.appMemoryMB(), 1.0);
    clock.advance(5);
    ASSERT_TRUE(waitUntil([&] { return samples == 2; }, 5.0));
    monitor.stopPolling();
    EXPECT_FALSE(monitor.isPolling());
    clock.advance(20);
    talvora::test::spinFor(0.2);
    EXPECT_EQ(samples, 2);
}
