#include "platform/x11/QtClipboardStore.h"

#include "platform/ClipboardReadWorker.h"
#include "platform/x11/X11ClipboardSnapshot.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>

namespace talvora::x11 {

namespace {
QClipboard::Mode modeOf(ClipboardSelection selection) {
    return selection == ClipboardSelection::primary ? QClipboard::Selection : QClipboard::Clipboard;
}
} // namespace

void QtClipboardStore::read(std::function<void(ClipboardRead)> done) {
    // On X always through the worker, also when Qt believes it owns the selection: that belief
    // lags behind another client's taking it, and Qt's own read would then block this thread.
    // Our own contents are served by Qt on this loop, which the worker's read leaves free.
    if (QGuiApplication::platformName() != QLatin1String("xcb")) {
        done(snapshot());
        return;
    }
    readOnWorker(alive_, [which = which_] { return readForeignClipboard({}, which); }, std::move(done));
}

ClipboardRead QtClipboardStore::snapshot() {
    ClipboardRead read;
    ClipboardSnapshot& snap = read.formats;
    QClipboard* cb = QGuiApplication::clipboard();
    if (!cb) return read;
    // Another client's clipboard is read off this thread, bounded; only our own (a restore made
    // through Qt) is taken from Qt, which has it at hand.
    const bool primary = which_ == ClipboardSelection::primary;
    const bool ours = primary ? cb->ownsSelection() : cb->ownsClipboard();
    if (QGuiApplication::platformName() == QLatin1String("xcb") && !ours) return readForeignClipboard({}, which_);
    if (primary && !cb->supportsSelection()) return read;
    snap = formatsOf(cb->mimeData(modeOf(which_)));
    return read;
}

std::optional<ClipboardSnapshot> QtClipboardStore::release() {
    QClipboard* cb = QGuiApplication::clipboard();
    if (!cb || QGuiApplication::platformName() != QLatin1String("xcb")) return std::nullopt;
    std::optional<ClipboardSnapshot> snap;
    if (which_ == ClipboardSelection::primary ? cb->ownsSelection() : cb->ownsClipboard())
        snap = formatsOf(cb->mimeData(modeOf(which_)));
    giveUp();
    return snap;
}

void QtClipboardStore::giveUp() {
    QClipboard* cb = QGuiApplication::clipboard();
    if (!cb || QGuiApplication::platformName() != QLatin1String("xcb")) return;
    // Qt asks the clipboard manager to save the clipboard once more as it is destroyed while it
    // believes it owns either selection, and the manager would then read it again from an owner
    // that no longer answers: Qt gives up both (they end with us anyway), and that reaches the
    // server before another owner's request does.
    bool gaveUp = false;
    for (QClipboard::Mode mode : {QClipboard::Clipboard, QClipboard::Selection}) {
        if (!(mode == QClipboard::Clipboard ? cb->ownsClipboard() : cb->ownsSelection())) continue;
        cb->clear(mode);
        gaveUp = true;
    }
    if (gaveUp) QGuiApplication::sync();
}

ClipboardSnapshot QtClipboardStore::formatsOf(const QMimeData* data) {
    ClipboardSnapshot snap;
    if (!data) return snap;
    for (const QString& format : data->formats()) {
        QByteArray bytes = data->data(format);
        if (bytes.isNull()) continue; // a format without data is skipped
        bool replaced = false;
        for (auto& entry : snap) {
            if (entry.first == format) { // a format listed twice keeps the later data
                entry.second = bytes;
                replaced = true;
            }
        }
        if (!replaced) snap.emplace_back(format, bytes);
    }
    return snap;
}

void QtClipboardStore::restore(const ClipboardSnapshot& snapshot) {
    QClipboard* cb = QGuiApplication::clipboard();
    if (!cb || snapshot.empty()) return;
    if (which_ == ClipboardSelection::primary && !cb->supportsSelection()) return;
    auto* data = new QMimeData;
    for (const auto& [format, bytes] : snapshot) data->setData(format, bytes);
    cb->setMimeData(data, modeOf(which_));
}

} // namespace talvora::x11
