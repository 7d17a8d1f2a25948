#pragma once
// Time and timers behind one seam, so timing rules (heartbeats, debounces, hide delays, retries) can
// be tested by advancing a manual clock instead of sleeping. Timer callbacks run on the main thread.

#include <functional>
#include <map>
#include <memory>

namespace talvora {

class Timer {
public:
    // Destroying a timer cancels it; that may happen inside the timer's own callback.
    virtual ~Timer() = default;
    virtual void cancel() = 0;
    virtual bool isActive() const = 0;
};

class Clock {
public:
    virtual ~Clock() = default;
    // Monotonic seconds (arbitrary origin).
    virtual double now() const = 0;
    // Seconds since 1970.
    virtual double wallTime() const = 0;
    virtual std::unique_ptr<Timer> singleShot(double seconds, std::function<void()> fn) = 0;
    virtual std::unique_ptr<Timer> repeating(double intervalSeconds, std::function<void()> fn) = 0;

    // The real clock: QTimer on the calling (main) thread's event loop.
    static Clock& system();
};

// A clock that moves only when told. advance() fires every due timer in time order, each seeing
// now() equal to its own deadline.
class ManualClock : public Clock {
public:
    explicit ManualClock(double start = 1000.0, double wallStart = 1.7e9);
    ~ManualClock() override;

    double now() const override { return now_; }
    double wallTime() const override { return wallStart_ + (now_ - start_); }
    std::unique_ptr<Timer> singleShot(double seconds, std::function<void()> fn) override;
    std::unique_ptr<Timer> repeating(double intervalSeconds, std::function<void()> fn) override;

    void advance(double seconds);
    // Number of armed timers.
    size_t pendingTimers() const;

private:
    struct Entry;
    class ManualTimer;
    friend class ManualTimer;

    double start_;
    double wallStart_;
    double now_;
    unsigned long long nextId_ = 0;
    std::map<unsigned long long, std::shared_ptr<Entry>> entries_;
};

} // namespace talvora
