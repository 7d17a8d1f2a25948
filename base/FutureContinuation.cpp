#include "base/FutureContinuation.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace talvora {

namespace {
std::mutex& pendingMutex() {
    static std::mutex m;
    return m;
}
std::condition_variable& noneLeft() {
    static std::condition_variable cv;
    return cv;
}
int pending = 0;
} // namespace

namespace continuation_detail {
void continuationQueued() {
    std::lock_guard lock(pendingMutex());
    ++pending;
}
void continuationHandedOver() {
    std::lock_guard lock(pendingMutex());
    --pending;
    noneLeft().notify_all();
}
} // namespace continuation_detail

bool waitForPendingContinuations(double seconds) {
    std::unique_lock lock(pendingMutex());
    return noneLeft().wait_for(lock, std::chrono::duration<double>(seconds), [] { return pending == 0; });
}

int pendingContinuations() {
    std::lock_guard lock(pendingMutex());
    return pending;
}

} // namespace talvora
