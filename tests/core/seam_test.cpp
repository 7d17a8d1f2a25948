/*
 * Exercises the threading and timing seams. SerialExecutor runs work one task at a time off the
 * caller's thread and drains its queue when destroyed. ManualClock fires timers only when
 * advanced, while postToMain and the system clock deliver callbacks on the event loop.
 */
#include "base/Clock.h"
#include "base/MainThread.h"
#include "base/SerialExecutor.h"
#include "support/Harness.h"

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
    // submit queues behind the 1000 posts, so once its future is ready every earlier task has run
    // and seen can be read here.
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
    // now() minus 1000 gives the seconds elapsed on the manual clock, so each label records when
    // its timer fired.
    auto b = clock.singleShot(2.0, [&] { fired.push_back("b@" + std::to_string(int(clock.now() - 1000))); });
    auto a = clock.singleShot(1.0, [&] { fired.push_back("a@" + std::to_string(int(clock.now() - 1000))); });
    int ticks = 0;
    auto r = clock.repeating(0.75, [&] { ++ticks; });
    auto cancelled = clock.singleShot(0.5, [&] { fired.push_back("never"); });
    cancelled->cancel();
    // Advancing to 1.5 fires the repeating timer at 0.75 and 1.5 and fires a at 1.0; the cancelled
    // timer and b, due at 2.0, do not fire.
    clock.advance(1.5);
    EXPECT_EQ(fired, (std::vector<std::string>{"a@1"}));
    EXPECT_EQ(ticks, 2);
    clock.advance(1.0);
    EXPECT_EQ(fired, (std::vector<std::string>{"a@1", "b@2"}));
    EXPECT_EQ(ticks, 3);
    // Releasing the handle stops the repeating timer, so ticks stays at 3 through ten more
    // seconds.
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
