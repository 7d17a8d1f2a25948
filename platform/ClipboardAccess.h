#pragma once
// The clipboard as the text inserter sees it: a snapshot/restore of whatever the user had on it
// (every format, read through Qt), and an owner of the CLIPBOARD selection that serves our own
// text and says when another client reads it or takes the selection over.

#include <QByteArray>
#include <QString>
#include <functional>
#include <utility>
#include <vector>

namespace talvora {

// One entry per format (MIME type) with its bytes, in the order the owner listed them.
using ClipboardSnapshot = std::vector<std::pair<QString, QByteArray>>;

class ClipboardStore {
public:
    virtual ~ClipboardStore() = default;
    virtual ClipboardSnapshot snapshot() = 0;
    // Takes the clipboard over with the snapshot's formats.
    virtual void restore(const ClipboardSnapshot& snapshot) = 0;
};

class ClipboardOwner {
public:
    virtual ~ClipboardOwner() = default;
    // Becomes the clipboard's owner, serving the text. False when the selection could not be taken.
    virtual bool own(const QByteArray& utf8Text) = 0;
    virtual bool owns() const = 0;
    virtual QByteArray text() const = 0;
    // A client converted our text (not only asked which formats there are).
    std::function<void()> onTextRequested;
    // Someone else took the clipboard.
    std::function<void()> onLost;
};

// The synthetic paste keystroke (Ctrl+V) into whatever has the keyboard focus.
class PasteKeystroke {
public:
    virtual ~PasteKeystroke() = default;
    virtual bool sendPaste() = 0;
};

} // namespace talvora
