#pragma once
// Clipboard ownership by hand: request() stands for a client converting the served text,
// takenByOther() for another owner taking the selection.

#include "platform/ClipboardAccess.h"

namespace talvora::test {

class FakeClipboardOwner : public ClipboardOwner {
public:
    bool owning = false;
    QByteArray served;

    bool own(const QByteArray& t) override;
    bool owns() const override { return owning; }
    QByteArray text() const override { return served; }

    void request() { onTextRequested(); }
    void takenByOther();
};

} // namespace talvora::test
