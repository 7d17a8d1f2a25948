#pragma once
// Desktop checks set by hand: a microphone, XTest and XInput 2.2, each present unless switched
// off, and a Wayland session when switched on; microphone checks are counted.

#include "core/PermissionManager.h"
#include "support/Harness.h"

#include <atomic>
#include <memory>

namespace talvora::test {

// Asks the manager to check again and waits until it has published what it found (the checks run
// on its worker thread). False when that did not happen in time.
inline bool refreshAndWait(PermissionManager& permissions, double timeoutSeconds = 5.0) {
    auto done = std::make_shared<bool>(false);
    permissions.refreshAllPermissions([done] { *done = true; });
    return waitUntil([&] { return *done; }, timeoutSeconds);
}

// The checks run on the manager's worker thread.
struct FakePermissionProbes {
    std::atomic<bool> mic = true, xtest = true, xi = true, wayland = false;
    std::atomic<int> calls = 0;
    // What serves each capability of a Wayland session (read on the main thread).
    SessionBackends backends;

    // Probes reading these fields (the fake must outlive them).
    PermissionProbes make() {
        PermissionProbes p;
        p.microphoneAvailable = [this] { return ++calls, mic.load(); };
        p.hasXTest = [this] { return xtest.load(); };
        p.hasXInput22 = [this] { return xi.load(); };
        p.waylandSession = [this] { return wayland.load(); };
        p.sessionBackends = [this] { return backends; };
        return p;
    }
};

} // namespace talvora::test
