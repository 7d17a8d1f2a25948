#pragma once
// An object's lifetime, for the work it hands out: callbacks posted to the main thread, timer
// callbacks, completions other objects call later. A guarded callback does nothing once its owner's
// lifetime has ended, so a late callback never reaches a destroyed object. The owner holds one as a
// member and wraps what it hands out in guard(); the check is safe from any thread, but the owner
// must end its lifetime on the thread that runs the callbacks (the main thread, for the services).

#include "base/MainThread.h"

#include <memory>
#include <utility>

namespace talvora {

class Lifetime {
public:
    Lifetime() = default;
    ~Lifetime() { end(); }
    Lifetime(const Lifetime&) = delete;
    Lifetime& operator=(const Lifetime&) = delete;

    // From now on guarded callbacks do nothing and watchers see the owner gone. An owner whose
    // members' teardown may still call back (an aborted reply, a stopped stream) calls this first in
    // its destructor.
    void end() { alive_.reset(); }
    bool hasEnded() const { return !alive_; }

    // fn wrapped so it runs only while the owner lives (same arguments, no result). The wrapper may
    // be called on any thread; fn may move out of its own captures. Taking a guard (or a watch) on
    // another thread is safe only while the owner cannot end meanwhile: a callback that another
    // thread hands on takes its guard where the owner lives.
    template <class F>
    auto guard(F fn) const {
        return Guarded<F>{watch(), std::move(fn)};
    }

    // Queues fn to the main thread; there it runs only if the owner still lives.
    template <class F>
    void postToMain(F fn) const {
        talvora::postToMain(guard(std::move(fn)));
    }

    // Expires when the owner's lifetime ends, for a user that keeps a pointer to it.
    std::weak_ptr<void> watch() const { return alive_; }

private:
    template <class F>
    struct Guarded {
        std::weak_ptr<void> alive;
        mutable F fn;
        template <class... Args>
        void operator()(Args&&... args) const {
            if (alive.lock()) fn(std::forward<Args>(args)...);
        }
    };

    // Only the owner's thread resets it; other threads hold weak pointers, whose lock() is safe
    // against that reset.
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

} // namespace talvora
