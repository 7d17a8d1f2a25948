#pragma once
// "When this future is ready, continue on the main thread, unless the owner is gone." The wait
// happens on a small waiter thread, never on the main thread; the continuation is queued to the
// main event loop and runs only while the owner's token is still alive, so work finished by an
// engine after its controller went away does nothing.

#include "base/MainThread.h"

#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <utility>

namespace talvora {

namespace continuation_detail {
void waiterStarted();
void waiterEnded();
} // namespace continuation_detail

// onReady receives the ready future (call get() to take the value or the exception).
template <class T, class F>
void continueOnMain(std::future<T> future, std::weak_ptr<void> owner, F onReady) {
    auto shared = std::make_shared<std::future<T>>(std::move(future));
    auto deliver = [shared, owner, onReady = std::move(onReady)]() mutable {
        postToMain([shared, owner, onReady = std::move(onReady)]() mutable {
            if (owner.lock()) onReady(*shared);
        });
    };
    if (shared->wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
        deliver();
        return;
    }
    continuation_detail::waiterStarted();
    std::thread([shared, deliver = std::move(deliver)]() mutable {
        shared->wait();
        deliver();
        continuation_detail::waiterEnded();
    }).detach();
}

// Waits up to the given seconds for every waiter thread to have handed its continuation over.
// True when none is left.
bool waitForContinuationWaiters(double seconds);
// Waiters still waiting on a future.
int pendingContinuationWaiters();

} // namespace talvora
