#pragma once
// "When this future is ready, continue on the main thread, unless the owner is gone." Nothing
// waits for the future: the thread that makes it ready posts the continuation to the main event
// loop, and there it runs only while the owner's token is still alive, so work finished by an
// engine after its controller went away does nothing.

#include "base/Future.h"
#include "base/MainThread.h"

#include <memory>
#include <string>
#include <utility>

namespace talvora {

namespace continuation_detail {
void continuationQueued(const char* what);
void continuationHandedOver(const char* what);
} // namespace continuation_detail

// onReady receives the ready future (call get() to take the value or the exception). A future
// given up by its producer arrives holding std::future_errc::broken_promise. `what` names the
// work for the quit's log while it is on its way (a static text).
template <class T, class F>
void continueOnMain(const char* what, Future<T> future, std::weak_ptr<void> owner, F onReady) {
    std::shared_ptr<ReadySignal> ready = future.readySignal();
    auto value = std::make_shared<std::future<T>>(std::move(future));
    auto deliver = [value, owner, onReady = std::move(onReady)]() mutable {
        postToMain([value, owner, onReady = std::move(onReady)]() mutable {
            if (owner.lock()) onReady(*value);
        });
    };
    if (!ready) {
        // A future that never had a promise behind it: std::future_errc::no_state on get().
        deliver();
        return;
    }
    continuation_detail::continuationQueued(what);
    ready->onReady([deliver = std::move(deliver), what]() mutable {
        deliver();
        continuation_detail::continuationHandedOver(what);
    });
}

template <class T, class F>
void continueOnMain(Future<T> future, std::weak_ptr<void> owner, F onReady) {
    continueOnMain("a result", std::move(future), std::move(owner), std::move(onReady));
}

// Waits up to the given seconds until every continuation asked for has been handed to the main
// thread (its future became ready). True when none is left.
bool waitForPendingContinuations(double seconds);
// Continuations whose future is not ready yet.
int pendingContinuations();
// What they wait for, by name ("a model load, 2 x a result"); empty when none is left.
std::string pendingContinuationNames();

} // namespace talvora
