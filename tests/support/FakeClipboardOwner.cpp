/*
 * own() records the served text and takes ownership; takenByOther() drops ownership before calling
 * onLost.
 */
#include "support/FakeClipboardOwner.h"

namespace talvora::test {

bool FakeClipboardOwner::own(const QByteArray& t) {
    served = t;
    owning = true;
    return true;
}

void FakeClipboardOwner::takenByOther() {
    owning = false;
    onLost();
}

} // namespace talvora::test
