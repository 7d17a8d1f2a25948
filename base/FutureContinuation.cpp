#include "base/FutureContinuation.h"

#include <condition_variable>
#include <mutex>

namespace talvora {

namespace {
std::mutex& waitersMutex() {
    static std::mutex m;
    return m;
}
std::condition_variable& waitersDone() {
    static std::condition_variable cv;
    return cv;
}
int waiters = 0;
} // namespace

namespace continuation_detail {
void waiterStarted() {
    std::lock_guard lock(waitersMutex());
    ++waiters;
}
void waiterEnded() {
    std::lock_guard lock(waitersMutex());
    --waiters;
    waitersDone().notify_all();
}
} // namespace continuation_detail

bool waitForContinuationWaiters(double seconds) {
    std::unique_lock lock(waitersMutex());
    return waitersDone().wait_for(lock, std::chrono::duration<double>(seconds), [] { return waiters == 0; });
}

int pendingContinuationWaiters() {
    std::lock_guard lock(waitersMutex());
    return waiters;
}

} // namespace talvora
