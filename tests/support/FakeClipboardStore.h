#pragma once
// A clipboard held in memory: `current` is what it holds; restores are counted.

#include "platform/ClipboardAccess.h"

namespace talvora::test {

class FakeClipboardStore : public ClipboardStore {
public:
    ClipboardSnapshot current;
    int restores = 0;

    ClipboardSnapshot snapshot() override { return current; }
    void restore(const ClipboardSnapshot& s) override;
};

} // namespace talvora::test
