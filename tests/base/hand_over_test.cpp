// Work handed from one thread to another: continuations of futures on the main thread, an executor
// destroyed by its own task.

#include "base/FutureContinuation.h"
#include "base/MainThread.h"
#include "base/SerialExecutor.h"
#include "support/Harness.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <gtest/gtest.h>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

using namespace talvora;

namespace {

int threadsOfThisProcess() {
    int n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
    return n;
}

// A task at the head of an executor's queue that holds it until opened.
struct Gate {
    std::promise<void> opened;
    std::shared_future<void> wait = opened.get_future().share();
    void holdUp(SerialExecutor& ex) {
        ex.post([w = wait] { w.wait(); });
    }
    void open() { opened.set_value(); }
};

} // namespace

TEST(ContinueOnMain, WaitingFuturesTakeNoThreadAndContinueOnTheMainThreadInOrder) {
    SerialExecutor ex("continuations");
    Gate gate;
    gate.holdUp(ex);
    auto owner = std::make_shared<int>(0);
    std::vector<int> got;
    bool allOnMain = true;
    const int before = threadsOfThisProcess();
    for (int i = 0; i < 20; ++i)
        continueOnMain(ex.submit([i] { return i; }), owner, [&](std::future<int>& f) {
            allOnMain = allOnMain && isMainThread();
            got.push_back(f.get());
        });
    EXPECT_EQ(threadsOfThisProcess(), before);
    talvora::test::spinFor(0.05);
    EXPECT_TRUE(got.empty());

    gate.open();
    ASSERT_TRUE(talvora::test::waitUntil([&] { return got.size() == 20; }));
    for (int i = 0; i < 20; ++i) EXPECT_EQ(got[i], i);
    EXPECT_TRUE(allOnMain);
}

TEST(ContinueOnMain, ReadyGivenUpOrOrphanedFutures) {
    auto owner = std::make_shared<int>(0);
    std::vector<std::string> seen;

    // Ready already: on a later turn of the loop, never inside the call.
    Promise<std::string> ready;
    ready.set_value("ready");
    continueOnMain(ready.get_future(), owner, [&](std::future<std::string>& f) { seen.push_back(f.get()); });
    EXPECT_TRUE(seen.empty());

    // Given up by its producer: arrives broken.
    auto givenUp = std::make_unique<Promise<int>>();
    continueOnMain(givenUp->get_future(), owner, [&](std::future<int>& f) {
        try {
            f.get();
            seen.push_back("value");
        } catch (const std::future_error& e) {
            seen.push_back(e.code() == std::future_errc::broken_promise ? "broken" : "other error");
        }
    });
    givenUp.reset();

    // Its owner gone before the value comes: nothing runs.
    auto gone = std::make_shared<int>(0);
    Promise<void> late;
    continueOnMain(late.get_future(), gone, [&](std::future<void>&) { seen.push_back("after its owner"); });
    gone.reset();
    late.set_value();

    ASSERT_TRUE(talvora::test::waitUntil([&] { return seen.size() >= 2; }));
    talvora::test::spinFor(0.05);
    EXPECT_EQ(seen, (std::vector<std::string>{"ready", "broken"}));
}

TEST(ContinueOnMain, ShutdownWaitsUntilEveryContinuationIsHandedOver) {
    SerialExecutor ex("shutdown-wait");
    Gate gate;
    gate.holdUp(ex);
    auto owner = std::make_shared<int>(0);
    bool ran = false;
    continueOnMain(ex.submit([] {}), owner, [&](std::future<void>&) { ran = true; });
    EXPECT_EQ(pendingContinuations(), 1);
    EXPECT_FALSE(waitForPendingContinuations(0.05));

    std::thread opener([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        gate.open();
    });
    EXPECT_TRUE(waitForPendingContinuations(5));
    EXPECT_EQ(pendingContinuations(), 0);
    opener.join();
    EXPECT_TRUE(talvora::test::waitUntil([&] { return ran; }));
}

// The executor's owner can go inside one of its tasks. The executor's memory is scribbled over as
// soon as its destructor returns, as freed memory is reused: the worker must not touch it again.
TEST(SerialExecutor, DestroyedByItsOwnTaskRunsWhatIsQueuedAndLeaves) {
    alignas(SerialExecutor) static unsigned char storage[sizeof(SerialExecutor)];
    const int before = threadsOfThisProcess();
    auto* ex = new (storage) SerialExecutor("self-destroy");
    std::vector<std::string> ran; // written on the worker only, read after `finished`
    std::promise<void> finished;
    Gate gate; // both tasks are queued before the first runs
    gate.holdUp(*ex);
    ex->post([&] {
        ex->~SerialExecutor();
        std::memset(storage, 0xff, sizeof storage);
        ran.push_back("destructor returned");
        finished.set_value();
    });
    ex->post([&] { ran.push_back("queued behind"); });
    gate.open();

    ASSERT_EQ(finished.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(ran, (std::vector<std::string>{"queued behind", "destructor returned"}));
    // The worker ends by itself.
    EXPECT_TRUE(talvora::test::waitUntil([&] { return threadsOfThisProcess() == before; }));
}
