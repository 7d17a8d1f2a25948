#pragma once
// A std::future that also tells when it becomes ready, and the promise that makes it so. The side
// that sets the value (an executor's worker, a loader thread) calls back whoever asked to hear of
// it, right after the value is in place; nobody has to sit on a thread waiting for it. Future<T> is
// a std::future<T>, so get(), wait() and wait_for() work as usual and it converts to one.

#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>

namespace talvora {

// Fires once: when the value or the error is set, or when the promise is given up (its future then
// holds std::future_errc::broken_promise). Any thread.
class ReadySignal {
public:
    // fn runs on the thread that makes the future ready, or at once here when it is ready already.
    // One listener; a second replaces a first that has not run.
    void onReady(std::function<void()> fn);
    void fire();
    bool fired() const;

private:
    mutable std::mutex mutex_;
    bool fired_ = false;
    std::function<void()> listener_;
};

template <class T>
class Future : public std::future<T> {
public:
    Future() = default;
    Future(std::future<T> future, std::shared_ptr<ReadySignal> ready)
        : std::future<T>(std::move(future)), ready_(std::move(ready)) {}

    // The signal of this future's value (empty for a default-made future).
    const std::shared_ptr<ReadySignal>& readySignal() const { return ready_; }

private:
    std::shared_ptr<ReadySignal> ready_;
};

template <class T>
class Promise {
public:
    Promise() = default;
    Promise(Promise&&) noexcept = default;
    Promise& operator=(Promise&& other) noexcept {
        if (this != &other) {
            abandon();
            promise_ = std::move(other.promise_);
            ready_ = std::move(other.ready_);
        }
        return *this;
    }
    Promise(const Promise&) = delete;
    Promise& operator=(const Promise&) = delete;
    // A promise given up without a value leaves its future broken, and says so.
    ~Promise() { abandon(); }

    Future<T> get_future() { return Future<T>(promise_.get_future(), ready_); }

    template <class... V>
    void set_value(V&&... value) {
        promise_.set_value(std::forward<V>(value)...);
        ready_->fire();
    }
    void set_exception(std::exception_ptr error) {
        promise_.set_exception(std::move(error));
        ready_->fire();
    }

    // Sets the result of fn(), or the exception it throws.
    template <class F>
    void fulfil(F& fn) {
        try {
            if constexpr (std::is_void_v<T>) {
                fn();
                set_value();
            } else {
                set_value(fn());
            }
        } catch (...) {
            set_exception(std::current_exception());
        }
    }

private:
    void abandon() {
        if (!ready_ || ready_->fired()) return;
        promise_ = std::promise<T>(); // the old state now holds broken_promise
        ready_->fire();
    }

    std::promise<T> promise_;
    std::shared_ptr<ReadySignal> ready_ = std::make_shared<ReadySignal>();
};

} // namespace talvora
