#pragma once
// Collapses a burst of requests into one action: each request replaces the one still waiting, and the
// last runs once the delay has passed without a newer one. A request still waiting when the setter
// is destroyed runs at once, so an edit typed just before a window closes is not lost.

#include "base/Clock.h"

#include <cstdint>
#include <functional>
#include <memory>

namespace talvora {

class DebouncedSetter {
public:
    explicit DebouncedSetter(std::uint64_t delayNanoseconds, Clock& clock = Clock::system());
    ~DebouncedSetter();

    DebouncedSetter(const DebouncedSetter&) = delete;
    DebouncedSetter& operator=(const DebouncedSetter&) = delete;

    // Main thread. Cancels the waiting request, if any, and schedules this one.
    void schedule(std::function<void()> action);
    // Runs the waiting request now, if any.
    void flush();
    bool isPending() const { return static_cast<bool>(pending_); }
    std::uint64_t delay() const { return delay_; }

private:
    void runPending();

    Clock& clock_;
    std::uint64_t delay_;
    std::unique_ptr<Timer> task_;
    std::function<void()> pending_;
};

} // namespace talvora
