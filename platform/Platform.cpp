#include "platform/Platform.h"

#include <mutex>

namespace talvora {

namespace {
std::mutex gMutex;
std::unique_ptr<Platform> gPlatform;
bool gUsed = false;
} // namespace

Platform& platform() {
    std::lock_guard lock(gMutex);
    if (!gPlatform) gPlatform = makeLinuxPlatform();
    gUsed = true;
    return *gPlatform;
}

bool installPlatform(std::unique_ptr<Platform> replacement) {
    std::lock_guard lock(gMutex);
    if (gUsed) return false;
    gPlatform = std::move(replacement);
    return true;
}

} // namespace talvora
