#pragma once
// Desktop checks set by hand: a microphone, XTest and XInput 2.2, each present unless switched
// off; microphone checks are counted.

#include "core/PermissionManager.h"

namespace talvora::test {

struct FakePermissionProbes {
    bool mic = true, xtest = true, xi = true;
    int calls = 0;

    // Probes reading these fields (the fake must outlive them).
    PermissionProbes make() {
        PermissionProbes p;
        p.microphoneAvailable = [this] { return ++calls, mic; };
        p.hasXTest = [this] { return xtest; };
        p.hasXInput22 = [this] { return xi; };
        return p;
    }
};

} // namespace talvora::test
