/*
 * restore() replaces the held snapshot and counts the call for tests to check.
 */
#include "support/FakeClipboardStore.h"

namespace talvora::test {

void FakeClipboardStore::restore(const ClipboardSnapshot& s) {
    current = s;
    ++restores;
}

} // namespace talvora::test
