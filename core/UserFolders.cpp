/*
 * Reports each distinct folder-refusal text once per process, on standard error and optionally in
 * the log.
 */
#include "core/UserFolders.h"

#include "core/AppLogger.h"

#include <cstdio>
#include <mutex>
#include <set>

namespace talvora {

void sayFolderRefusal(const std::string& refusal, bool toLog) {
    static std::mutex mutex;
    static std::set<std::string> said;
    {
        std::lock_guard lock(mutex);
        // The set keeps every text it has seen for the life of the process. Printing happens
        // outside the lock, so two different refusals may print at the same time.
        if (!said.insert(refusal).second) return;
    }
    std::fprintf(stderr, "talvora: %s\n", refusal.c_str());
    std::fflush(stderr);
    if (toLog) logWarn(refusal);
}

} // namespace talvora
