/*
 * Counts continuations whose future is not ready yet, both in total and by name, under one mutex,
 * so that a quit can wait for them and log what is still on its way. Each continuationQueued must
 * be matched by one continuationHandedOver, which lowers both counts and wakes the waiters.
 */
#include "base/FutureContinuation.h"

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>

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
std::map<std::string, int>& pendingByName() {
    static std::map<std::string, int> names;
    return names;
}
} // namespace

namespace continuation_detail {
void continuationQueued(const char* what) {
    std::lock_guard lock(pendingMutex());
    ++pending;
    ++pendingByName()[what];
}
void continuationHandedOver(const char* what) {
    std::lock_guard lock(pendingMutex());
    --pending;
    auto it = pendingByName().find(what);
    // A name's entry is removed once its count reaches zero, so the name list shows only work that
    // is still pending.
    if (it != pendingByName().end() && --it->second <= 0) pendingByName().erase(it);
    noneLeft().notify_all();
}
} // namespace continuation_detail

bool waitForPendingContinuations(double seconds) {
    std::unique_lock lock(pendingMutex());
    // The predicate is tested under the lock, so a hand-over that happens before the wait begins
    // is not missed. The call returns false when time runs out with work left.
    return noneLeft().wait_for(lock, std::chrono::duration<double>(seconds), [] { return pending == 0; });
}

int pendingContinuations() {
    std::lock_guard lock(pendingMutex());
    return pending;
}

std::string pendingContinuationNames() {
    std::lock_guard lock(pendingMutex());
    std::string names;
    for (const auto& [name, count] : pendingByName()) {
        if (!names.empty()) names += ", ";
        if (count > 1) names += std::to_string(count) + " x ";
        names += name;
    }
    return names;
}

} // namespace talvora
