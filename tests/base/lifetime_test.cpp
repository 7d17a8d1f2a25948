// Guarded callbacks racing their owner's end, on other threads and on the owner's own.

#include "base/Lifetime.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <thread>

using namespace talvora;

namespace {

struct Owner {
    explicit Owner(std::atomic<bool>& destroyed) : destroyed(destroyed) {}
    ~Owner() {
        lifetime.end();
        destroyed = true;
    }
    std::atomic<bool>& destroyed;
    Lifetime lifetime;
};

} // namespace

TEST(Lifetime, EndWaitsForAGuardedCallOnAnotherThreadAndLaterCallsDoNothing) {
    std::atomic<bool> destroyed{false}, entered{false}, release{false}, ownerGoneWhileRunning{false};
    std::atomic<int> calls{0};
    auto owner = std::make_unique<Owner>(destroyed);
    auto call = owner->lifetime.guard([&] {
        ++calls;
        entered = true;
        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ownerGoneWhileRunning = destroyed.load();
    });
    std::thread caller([&] { call(); });
    while (!entered) std::this_thread::sleep_for(std::chrono::milliseconds(1));

    std::thread destroyer([&] { owner.reset(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(destroyed); // still inside the call
    release = true;
    destroyer.join();
    caller.join();
    EXPECT_TRUE(destroyed);
    EXPECT_FALSE(ownerGoneWhileRunning);

    // Fired after the owner is gone, on another thread and on this one.
    std::thread([&] { call(); }).join();
    call();
    EXPECT_EQ(calls, 1);
}

TEST(Lifetime, AGuardedCallMayDestroyItsOwnerAndItself) {
    struct SelfEnding {
        Lifetime lifetime;
        std::function<void()> callback;
    };
    auto owner = std::make_unique<SelfEnding>();
    bool after = false;
    owner->callback = owner->lifetime.guard([&] {
        owner.reset(); // ends the lifetime on this thread, inside its own call, and drops the callback
        after = true;
    });
    owner->callback();
    EXPECT_FALSE(owner);
    EXPECT_TRUE(after);
}
