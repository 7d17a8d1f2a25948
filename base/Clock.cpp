/*
 * Provides two clocks: SystemClock reads Qt's elapsed and wall time and arms QTimer-backed timers,
 * while ManualClock keeps its own time. ManualClock holds armed entries in a map keyed by arming
 * order, and advance() fires them from there. Each ManualTimer shares its Entry with that map, so
 * the active flag stays readable after the map drops the entry, and cancel() removes the entry by
 * its id.
 */
#include "base/Clock.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QPointer>
#include <QTimer>
#include <algorithm>
#include <cmath>
#include <limits>

namespace talvora {

namespace {

class QtTimer : public Timer {
public:
    QtTimer(double seconds, bool repeat, std::function<void()> fn) : timer_(new QTimer) {
        timer_->setSingleShot(!repeat);
        timer_->setTimerType(Qt::PreciseTimer);
        // Non-finite delays, and anything past QTimer's int milliseconds, become the maximum, and
        // negatives become 0. For example, 0.0015 s is 1.5 ms, rounded to 2.
        double ms = std::isfinite(seconds) ? std::clamp(seconds * 1000.0, 0.0, 2147483647.0) : 2147483647.0;
        timer_->setInterval(static_cast<int>(std::llround(ms)));
        // With the timer as context object, the callback is disconnected when the timer is
        // deleted.
        QObject::connect(timer_, &QTimer::timeout, timer_, std::move(fn));
        timer_->start();
    }
    // Deleted on a later turn of the loop: the timer may be dropped inside its own callback.
    ~QtTimer() override {
        if (timer_) {
            timer_->stop();
            timer_->deleteLater();
        }
    }
    void cancel() override {
        if (timer_) timer_->stop();
    }
    bool isActive() const override { return timer_ && timer_->isActive(); }

private:
    // QPointer turns null if the QTimer is deleted elsewhere, which the checks below rely on.
    QPointer<QTimer> timer_;
};

class SystemClock : public Clock {
public:
    SystemClock() { elapsed_.start(); }
    double now() const override { return elapsed_.nsecsElapsed() / 1e9; }
    double wallTime() const override { return QDateTime::currentMSecsSinceEpoch() / 1000.0; }
    std::unique_ptr<Timer> singleShot(double seconds, std::function<void()> fn) override {
        return std::make_unique<QtTimer>(seconds, false, std::move(fn));
    }
    std::unique_ptr<Timer> repeating(double intervalSeconds, std::function<void()> fn) override {
        return std::make_unique<QtTimer>(intervalSeconds, true, std::move(fn));
    }

private:
    QElapsedTimer elapsed_;
};

} // namespace

Clock& Clock::system() {
    static SystemClock clock;
    return clock;
}

struct ManualClock::Entry {
    double deadline;
    double interval; // 0 for single shot
    std::function<void()> fn;
    bool active = true;
};

class ManualClock::ManualTimer : public Timer {
public:
    ManualTimer(ManualClock* clock, unsigned long long id, std::shared_ptr<Entry> entry)
        : clock_(clock), id_(id), entry_(std::move(entry)) {}
    ~ManualTimer() override { cancel(); }
    void cancel() override {
        if (entry_->active) {
            entry_->active = false;
            clock_->entries_.erase(id_);
        }
    }
    bool isActive() const override { return entry_->active; }

private:
    ManualClock* clock_;
    unsigned long long id_;
    std::shared_ptr<Entry> entry_;
};

ManualClock::ManualClock(double start, double wallStart) : start_(start), wallStart_(wallStart), now_(start) {}

// After this, cancel() and the destructor of any surviving ManualTimer see inactive entries and
// leave the destroyed clock alone.
ManualClock::~ManualClock() {
    for (auto& [id, entry] : entries_) entry->active = false;
}

std::unique_ptr<Timer> ManualClock::singleShot(double seconds, std::function<void()> fn) {
    auto entry = std::make_shared<Entry>(Entry{now_ + std::max(0.0, seconds), 0.0, std::move(fn)});
    auto id = nextId_++;
    entries_[id] = entry;
    return std::make_unique<ManualTimer>(this, id, entry);
}

std::unique_ptr<Timer> ManualClock::repeating(double intervalSeconds, std::function<void()> fn) {
    // The lower bound keeps the interval nonzero, since 0 marks a single shot. It also makes each
    // firing move the deadline forward, so advance() ends.
    double interval = std::max(intervalSeconds, 1e-6);
    auto entry = std::make_shared<Entry>(Entry{now_ + interval, interval, std::move(fn)});
    auto id = nextId_++;
    entries_[id] = entry;
    return std::make_unique<ManualTimer>(this, id, entry);
}

void ManualClock::advance(double seconds) {
    const double target = now_ + std::max(0.0, seconds);
    // Scans anew after each callback, since a callback may arm or cancel timers.
    for (;;) {
        // Earliest due entry; ties go to the one armed first.
        unsigned long long bestId = 0;
        std::shared_ptr<Entry> best;
        for (auto& [id, entry] : entries_) {
            if (entry->deadline <= target && (!best || entry->deadline < best->deadline)) {
                best = entry;
                bestId = id;
            }
        }
        if (!best) break;
        now_ = std::max(now_, best->deadline);
        // A repeating timer may fire several times in one advance. Armed at 1000 with interval 1,
        // advance(2.5) fires it at 1001 and 1002, then stops because 1003 is past the target
        // 1002.5, where now_ ends.
        if (best->interval > 0) {
            best->deadline += best->interval;
        } else {
            best->active = false;
            entries_.erase(bestId);
        }
        auto fn = best->fn; // the callback may cancel or destroy its own timer
        fn();
    }
    now_ = target;
}

size_t ManualClock::pendingTimers() const { return entries_.size(); }

} // namespace talvora
