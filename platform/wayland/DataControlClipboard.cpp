#include "platform/wayland/DataControlClipboard.h"

#include "platform/ClipboardReadWorker.h"
#include "platform/wayland/DataControlDevice.h"
#include "platform/wayland/PipeTransfer.h"

namespace talvora::wayland {

DataControlClipboardStore::DataControlClipboardStore(ClipboardSelection selection, DataControlDevice* device)
    : which_(selection), device_(device ? device : DataControlDevice::shared()) {}

DataControlClipboardStore::~DataControlClipboardStore() = default;

bool DataControlClipboardStore::restoreStands() const { return restored_ && !restored_->cancelled(); }

ClipboardRead DataControlClipboardStore::snapshot() {
    if (!device_) return {};
    if (restoreStands()) return {restored_->formats(), true};
    return readTypePipes(device_->receiveAll(which_));
}

void DataControlClipboardStore::read(std::function<void(ClipboardRead)> done) {
    if (!device_) {
        done({});
        return;
    }
    if (restoreStands()) {
        done({restored_->formats(), true});
        return;
    }
    std::vector<TypePipe> pipes = device_->receiveAll(which_);
    if (pipes.empty()) {
        done({});
        return;
    }
    readOnWorker(alive_, [pipes = std::move(pipes)]() mutable { return readTypePipes(std::move(pipes)); },
                 std::move(done));
}

void DataControlClipboardStore::restore(const ClipboardSnapshot& snapshot) {
    if (!device_ || snapshot.empty()) return;
    // The new source replaces the old one on the selection before the old one goes.
    std::unique_ptr<DataControlSource> source = device_->take(which_, snapshot);
    if (source) restored_ = std::move(source);
}

DataControlClipboardOwner::DataControlClipboardOwner(ClipboardSelection selection, DataControlDevice* device)
    : which_(selection), device_(device ? device : DataControlDevice::shared()) {}

DataControlClipboardOwner::~DataControlClipboardOwner() = default;

bool DataControlClipboardOwner::own(const QByteArray& utf8Text) {
    if (!device_) return false;
    // The text types toolkits and terminals ask for, all UTF-8.
    const ClipboardSnapshot formats = {{"text/plain;charset=utf-8", utf8Text},
                                       {"text/plain", utf8Text},
                                       {"UTF8_STRING", utf8Text},
                                       {"TEXT", utf8Text},
                                       {"STRING", utf8Text}};
    std::unique_ptr<DataControlSource> source = device_->take(which_, formats);
    if (!source) return false;
    // Our earlier source goes without a word: its replacement is no loss.
    source_ = std::move(source);
    text_ = utf8Text;
    source_->onSend = [this](const std::string&) {
        if (onTextRequested) onTextRequested(0);
    };
    source_->onCancelled = [this] {
        if (onLost) onLost();
    };
    return true;
}

bool DataControlClipboardOwner::owns() const { return source_ && !source_->cancelled(); }

} // namespace talvora::wayland
