/*
 * Takes one snapshot of the process environment under a mutex, leaving out entries that start with
 * TALVORA_; later callers get that snapshot, or a freshly filtered read when none was taken.
 */
#include "platform/process/SessionEnvironment.h"

#include <mutex>
#include <optional>
#include <string_view>

extern char** environ;

namespace talvora {

namespace {

std::mutex mutex;
std::optional<std::vector<std::string>> kept;

std::vector<std::string> currentEnvironment() {
    std::vector<std::string> entries;
    for (char** e = environ; e && *e; ++e) {
        const std::string_view entry(*e);
        if (entry.starts_with("TALVORA_")) continue;
        entries.emplace_back(entry);
    }
    return entries;
}

} // namespace

void keepSessionEnvironment() {
    std::lock_guard lock(mutex);
    // Only the first call stores; later calls leave the kept snapshot as it was.
    if (!kept) kept = currentEnvironment();
}

std::vector<std::string> sessionEnvironment() {
    std::lock_guard lock(mutex);
    return kept ? *kept : currentEnvironment();
}

} // namespace talvora
