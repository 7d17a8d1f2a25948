#pragma once
// An object's lifetime, for the work it hands out: callbacks posted to the main thread, timer
// callbacks, completions other objects call later. A guarded callback does nothing once its owner's
// lifetime has ended, so a late callback never reaches a destroyed object. The owner holds one as a
// member and wraps what it hands out in guard(). A guarded callback may run on any thread: the
// owner's lifetime does not end while one runs on another thread (end() waits for it), and one
// that runs on the owner's own thread may end it (a callback that destroys its owner).

#include "base/MainThread.h"

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace talvora {

class Lifetime {
public:
    Lifetime() = default;
    ~Lifetime() { end(); }
    Lifetime(const Lifetime&) = delete;
    Lifetime& operator=(const Lifetime&) = delete;

    // From now on guarded callbacks do nothing and watchers see the owner gone; returns once the
    // guarded callbacks running on other threads have returned. An owner whose members' teardown
    // may still call back (an aborted reply, a stopped stream) calls this first in its destructor.
    void end() {
        alive_.reset();
        state_->end();
    }
    bool hasEnded() const { return !alive_; }

    // fn wrapped so it runs only while the owner lives (same arguments, no result). The wrapper may
    // be called on any thread and may outlive the owner; fn may move out of its own captures.
    // Taking a guard (or a watch) on another thread is safe only while the owner cannot end
    // meanwhile: a callback that another thread hands on takes its guard where the owner lives.
    template <class F>
    auto guard(F fn) const {
        return Guarded<F>{state_, std::move(fn)};
    }

    // Queues fn to the main thread; there it runs only if the owner still lives.
    template <class F>
    void postToMain(F fn) const {
        talvora::postToMain(guard(std::move(fn)));
    }

    // Expires when the owner's lifetime ends, for a user that keeps a pointer to it. Unlike a
    // guard, a watch's lock() does not hold the owner back: the user checks on the owner's thread.
    std::weak_ptr<void> watch() const { return alive_; }

private:
    // Shared with the guards: whether the owner has ended, and the threads inside a guarded call.
    class State {
    public:
        bool enter() {
            std::lock_guard lock(mutex_);
            if (ended_) return false;
            calling_.push_back(std::this_thread::get_id());
            return true;
        }
        void leave() {
            std::lock_guard lock(mutex_);
            calling_.erase(std::find(calling_.begin(), calling_.end(), std::this_thread::get_id()));
            left_.notify_all();
        }
        void end() {
            std::unique_lock lock(mutex_);
            ended_ = true;
            const auto self = std::this_thread::get_id();
            left_.wait(lock, [&] {
                return std::all_of(calling_.begin(), calling_.end(), [&](std::thread::id id) { return id == self; });
            });
        }

    private:
        std::mutex mutex_;
        std::condition_variable left_;
        bool ended_ = false;
        std::vector<std::thread::id> calling_;
    };

    template <class F>
    struct Guarded {
        std::shared_ptr<State> state;
        mutable F fn;
        template <class... Args>
        void operator()(Args&&... args) const {
            // A local hold on the state: fn may destroy this wrapper (a timer dropped in its own
            // callback).
            std::shared_ptr<State> held = state;
            if (!held->enter()) return;
            struct Leave {
                std::shared_ptr<State> state;
                ~Leave() { state->leave(); }
            } leave{std::move(held)};
            fn(std::forward<Args>(args)...);
        }
    };

    // Only the owner's thread resets it; other threads hold weak pointers, whose lock() is safe
    // against that reset.
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

} // namespace talvora
