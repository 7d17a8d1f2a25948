#pragma once
// An object's lifetime, for the work it hands out: callbacks posted to the main thread, timer
// callbacks, completions other objects call later. A guarded callback does nothing once its owner's
// lifetime has ended, so a late callback never reaches a destroyed object. The owner holds one as a
// member and wraps what it hands out in guard(); the check is safe from any thread, but the owner
// must end its lifetime on the thread that runs the callbacks (the main thread, for the services).

#include "base/MainThread.h"

#include <atomic>
#include <memory>
#include <utility>

namespace talvora {

class Lifetime {
public:
    Lifetime() = default;
    ~Lifetime() { end(); }
    Lifetime(const Lifetime&) = delete;
    Lifetime& operator=(const Lifetime&) = delete;

    // From now on guarded callbacks do nothing. An owner whose members' teardown may still call
    // back (an aborted reply, a stopped stream) calls this first in its destructor.
    void end() { alive_->store(false); }
    bool hasEnded() const { return !alive_->load(); }

    // fn wrapped so it runs only while the owner lives (same arguments, no result).
    template <class F>
    auto guard(F fn) const {
        return [alive = std::weak_ptr<const std::atomic<bool>>(alive_), fn = std::move(fn)](auto&&... args) {
            if (auto a = alive.lock(); a && a->load()) fn(std::forward<decltype(args)>(args)...);
        };
    }

    // Queues fn to the main thread; there it runs only if the owner still lives.
    template <class F>
    void postToMain(F fn) const {
        talvora::postToMain(guard(std::move(fn)));
    }

    // Expires when the owner is destroyed, for a user that keeps a pointer to it.
    std::weak_ptr<const void> watch() const { return alive_; }

private:
    std::shared_ptr<std::atomic<bool>> alive_ = std::make_shared<std::atomic<bool>>(true);
};

} // namespace talvora
