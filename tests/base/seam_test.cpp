/*
 * Checks the threading and timing primitives one at a time: a serial executor runs posted work in
 * order on its own thread and drains its queue when destroyed, a manual clock fires timers only as
 * it is advanced, main-thread posting and the system clock deliver on the event loop, and a
 * lifetime turns guarded calls into no-ops once it ends. Tests that need the loop wait through the
 * harness's waitUntil and spinFor.
 */
#include "base/Clock.h"
#include "base/Lifetime.h"
#include "base/MainThread.h"
#include "base/SerialExecutor.h"
#include "support/Harness.h"

#include <algorithm>
#include <atomic>
#include <gtest/gtest.h>
#include <vector>

using namespace talvora;

TEST(SerialExecutor, RunsTasksInOrderOffTheCallerThread) {
    SerialExecutor ex("test");
    std::vector<int> seen;
    std::atomic<bool> offThread{true};
    auto caller = std::this_thread::get_id();
    for (int i = 0; i < 1000; ++i)
        ex.post([&, i] {
            if (std::this_thread::get_id() == caller) offThread = false;
            seen.push_back(i);
        });
    // Tasks run in order, so once the submitted result arrives all 1000 posts have run and seen
    // can be read here.
    EXPECT_EQ(ex.submit([] { return 42; }).get(), 42);
    ASSERT_EQ(seen.size(), 1000u);
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(seen[i], i);
    EXPECT_TRUE(offThread);
}

TEST(SerialExecutor, DestructorRunsWhatIsQueued) {
    std::atomic<int> count{0};
    {
        SerialExecutor ex("test");
        for (int i = 0; i < 100; ++i) ex.post([&] { ++count; });
    }
    EXPECT_EQ(count, 100);
}

TEST(ManualClock, FiresDueTimersInDeadlineOrder) {
    ManualClock clock;
    std::vector<std::string> fired;
    auto b = clock.singleShot(2.0, [&] { fired.push_back("b@" + std::to_string(int(clock.now() - 1000))); });
    auto a = clock.singleShot(1.0, [&] { fired.push_back("a@" + std::to_string(int(clock.now() - 1000))); });
    int ticks = 0;
    auto r = clock.repeating(0.75, [&] { ++ticks; });
    auto cancelled = clock.singleShot(0.5, [&] { fired.push_back("never"); });
    cancelled->cancel();
    // At 1.5 s the 0.75 s repeater has fired at 0.75 and 1.5 (two ticks), a at 1.0 has fired, b at
    // 2.0 has not, and the cancelled timer never fires.
    clock.advance(1.5);
    EXPECT_EQ(fired, (std::vector<std::string>{"a@1"}));
    EXPECT_EQ(ticks, 2);
    // Now at 2.5 s: b fires at 2.0 and the third tick comes at 2.25.
    clock.advance(1.0);
    EXPECT_EQ(fired, (std::vector<std::string>{"a@1", "b@2"}));
    EXPECT_EQ(ticks, 3);
    // Dropping the repeating timer's handle stops it, so ten more seconds add no ticks.
    r.reset();
    clock.advance(10);
    EXPECT_EQ(ticks, 3);
    EXPECT_FALSE(b->isActive());
}

TEST(MainThread, PostedWorkRunsOnTheEventLoopThread) {
    SerialExecutor ex("poster");
    std::atomic<bool> ranOnMain{false};
    ex.post([&] { postToMain([&] { ranOnMain = isMainThread(); }); });
    EXPECT_TRUE(talvora::test::waitUntil([&] { return ranOnMain.load(); }));
}

TEST(SystemClock, SingleShotFiresOnTheEventLoop) {
    bool fired = false;
    auto t = Clock::system().singleShot(0.01, [&] { fired = true; });
    EXPECT_TRUE(talvora::test::waitUntil([&] { return fired; }, 2));
    EXPECT_FALSE(t->isActive());
}

TEST(Lifetime, GuardedWorkDoesNothingOnceTheOwnerIsGone) {
    int ran = 0;
    auto lifetime = std::make_unique<Lifetime>();
    auto later = lifetime->guard([&](int n) { ran += n; });
    // This posted work is still queued when the lifetime is destroyed below, so its +10 never
    // lands.
    lifetime->postToMain([&] { ran += 10; });
    later(1);
    EXPECT_EQ(ran, 1);
    const auto watcher = lifetime->watch();
    lifetime.reset(); // before the posted work reaches the loop
    later(1);
    talvora::test::spinFor(0.05);
    EXPECT_EQ(ran, 1);
    EXPECT_TRUE(watcher.expired());

    // Ending a lifetime without destroying it also silences its guards.
    Lifetime ended;
    auto afterEnd = ended.guard([&] { ++ran; });
    ended.end();
    afterEnd();
    EXPECT_EQ(ran, 1);
    EXPECT_TRUE(ended.hasEnded());
}

// A timer's owner may drop it from inside the timer's own callback (a repeating one then stops).
TEST(Clocks, TimerCanBeDroppedInsideItsOwnCallback) {
    ManualClock manual;
    // The same checks run against both clocks: the manual one is advanced a full second, the
    // system one is given 0.2 s of loop time for its 10 ms timers.
    for (Clock* clock : {static_cast<Clock*>(&manual), &Clock::system()}) {
        std::unique_ptr<Timer> once, repeating;
        std::vector<std::string> fired;
        once = clock->singleShot(0.01, [&] {
            once.reset();
            fired.push_back("once");
        });
        repeating = clock->repeating(0.01, [&] {
            repeating.reset();
            fired.push_back("tick");
        });
        if (clock == &manual)
            manual.advance(1);
        else
            talvora::test::spinFor(0.2);
        // Sorted because the system clock does not fix which of the two timers fires first.
        std::sort(fired.begin(), fired.end());
        EXPECT_EQ(fired, (std::vector<std::string>{"once", "tick"}));
        EXPECT_FALSE(once);
        EXPECT_FALSE(repeating);
    }
}
