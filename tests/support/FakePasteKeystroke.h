#pragma once
// A paste keystroke that only counts; `ok` false makes it fail.

#include "platform/ClipboardAccess.h"

namespace talvora::test {

class FakePasteKeystroke : public PasteKeystroke {
public:
    bool ok = true;
    int sent = 0;

    bool sendPaste() override { return ++sent, ok; }
};

} // namespace talvora::test
