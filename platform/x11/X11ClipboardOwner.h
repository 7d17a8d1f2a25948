#pragma once
// Owns the CLIPBOARD selection on a private connection and serves the text itself, so every
// conversion request of the pasting client is seen (Qt's clipboard does not tell when another
// client reads it). Text targets: UTF8_STRING, text/plain;charset=utf-8, STRING, TEXT, text/plain.

#include "platform/ClipboardAccess.h"

#include <memory>

union _XEvent;

namespace talvora::x11 {

class X11Connection;

class X11ClipboardOwner : public ClipboardOwner {
public:
    X11ClipboardOwner();
    ~X11ClipboardOwner() override;

    bool own(const QByteArray& utf8Text) override;
    bool owns() const override { return owns_; }
    QByteArray text() const override { return text_; }

private:
    bool ensureConnection();
    void onEvent(::_XEvent& ev);
    void serve(::_XEvent& ev);

    std::unique_ptr<X11Connection> conn_;
    unsigned long window_ = 0;
    unsigned long clipboard_ = 0, targets_ = 0, timestamp_ = 0, utf8_ = 0, string_ = 0, text_atom_ = 0,
                  mimeUtf8_ = 0, mimePlain_ = 0, multiple_ = 0;
    unsigned long ownedSince_ = 0;
    bool owns_ = false;
    QByteArray text_;
};

} // namespace talvora::x11
