#include "platform/wayland/DataControlClipboard.h"

#include "platform/ClipboardReadWorker.h"
#include "platform/wayland/ClipboardKeeper.h"
#include "platform/wayland/DataControlDevice.h"
#include "platform/wayland/PipeTransfer.h"
#include "platform/wayland/WaylandClient.h"

#include <algorithm>

namespace talvora::wayland {

DataControlClipboardStore::DataControlClipboardStore(ClipboardSelection selection, DataControlDevice* device)
    : which_(selection), device_(device ? device : DataControlDevice::shared()) {}

DataControlClipboardStore::~DataControlClipboardStore() = default;

bool DataControlClipboardStore::restoreStands() const { return restored_ && !restored_->cancelled(); }

namespace {

// One batch of an owner's types after another, in its order.
struct BatchedRead {
    DataControlDevice::Offered offered;
    std::size_t next = 0;
    ClipboardRead result;

    bool done() const { return next >= offered.types.size(); }
    std::vector<std::string> nextBatch() {
        const std::size_t end = std::min(offered.types.size(), next + DataControlDevice::typesPerBatch);
        std::vector<std::string> batch(offered.types.begin() + std::ptrdiff_t(next),
                                       offered.types.begin() + std::ptrdiff_t(end));
        next = end;
        return batch;
    }
    void add(ClipboardRead part, bool allAsked) {
        for (auto& format : part.formats) result.formats.push_back(std::move(format));
        if (!part.complete || !allAsked) result.complete = false;
    }
};

} // namespace

ClipboardRead DataControlClipboardStore::snapshot() {
    if (!device_) return {};
    if (restoreStands()) return {restored_->formats(), true};
    BatchedRead read{device_->offeredTypes(which_)};
    read.result.complete = !read.offered.cut;
    while (!read.done()) {
        const std::vector<std::string> batch = read.nextBatch();
        std::vector<TypePipe> pipes = device_->receive(which_, batch, read.offered.serial);
        const bool allAsked = pipes.size() == batch.size();
        read.add(readTypePipes(std::move(pipes)), allAsked);
        if (!allAsked) break;
    }
    return read.result;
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
    auto read = std::make_shared<BatchedRead>(BatchedRead{device_->offeredTypes(which_)});
    if (read->offered.types.empty()) {
        done({});
        return;
    }
    read->result.complete = !read->offered.cut;
    readBatch(std::move(read), std::move(done));
}

void DataControlClipboardStore::readBatch(std::shared_ptr<void> state, std::function<void(ClipboardRead)> done) {
    auto read = std::static_pointer_cast<BatchedRead>(state);
    const std::vector<std::string> batch = read->nextBatch();
    std::vector<TypePipe> pipes = device_->receive(which_, batch, read->offered.serial);
    const bool allAsked = pipes.size() == batch.size();
    readOnWorker(
        alive_, [pipes = std::move(pipes)]() mutable { return readTypePipes(std::move(pipes)); },
        [this, read, allAsked, done = std::move(done)](ClipboardRead part) mutable {
            read->add(std::move(part), allAsked);
            if (!allAsked || read->done()) {
                done(std::move(read->result));
                return;
            }
            readBatch(read, std::move(done));
        });
}

void DataControlClipboardStore::restore(const ClipboardSnapshot& snapshot) {
    if (!device_ || snapshot.empty()) return;
    // The new source replaces the old one on the selection before the old one goes.
    std::unique_ptr<DataControlSource> source = device_->take(which_, snapshot);
    if (source) restored_ = std::move(source);
}

std::optional<ClipboardSnapshot> DataControlClipboardStore::release() {
    if (!device_ || !restoreStands()) return std::nullopt;
    device_->client().roundtrip(); // a copy made meanwhile has cancelled ours
    if (!restoreStands()) return std::nullopt;
    return restored_->formats();
}

DataControlClipboardOwner::DataControlClipboardOwner(ClipboardSelection selection, DataControlDevice* device)
    : which_(selection), device_(device ? device : DataControlDevice::shared()) {}

DataControlClipboardOwner::~DataControlClipboardOwner() = default;

bool DataControlClipboardOwner::own(const QByteArray& utf8Text) {
    // The text types toolkits and terminals ask for, all UTF-8.
    const ClipboardSnapshot formats = {{"text/plain;charset=utf-8", utf8Text},
                                       {"text/plain", utf8Text},
                                       {"UTF8_STRING", utf8Text},
                                       {"TEXT", utf8Text},
                                       {"STRING", utf8Text}};
    if (!take(formats, true)) return false;
    text_ = utf8Text;
    return true;
}

bool DataControlClipboardOwner::ownContents(const ClipboardSnapshot& snapshot) {
    if (snapshot.empty() || !take(snapshot, false)) return false;
    text_.clear();
    for (const auto& [type, bytes] : snapshot)
        if (type == QLatin1String("text/plain;charset=utf-8") || type == QLatin1String("text/plain")) {
            text_ = bytes;
            break;
        }
    return true;
}

bool DataControlClipboardOwner::take(const ClipboardSnapshot& formats, bool ourText) {
    if (!device_) return false;
    std::unique_ptr<DataControlSource> source = device_->take(which_, formats);
    if (!source) return false;
    // Our earlier source goes without a word: its replacement is no loss.
    source_ = std::move(source);
    const unsigned long long taken = ++taken_;
    source_->onSend = [this, taken, ourText](const std::string&) {
        // Asked before the chord: a reader of every new selection, never the target. Whole contents handed on at quit
        // are nobody's paste.
        if (!ourText || chordHeard_ != taken) return;
        if (onTextRequested) onTextRequested(0);
    };
    source_->onCancelled = [this] {
        if (onLost) onLost();
    };
    return true;
}

void DataControlClipboardOwner::beforeChord() {
    if (!device_ || !owns()) return;
    // The compositor handles our requests in order: a marker sent before the chord's keys is
    // answered after every read it asked of us until then, and before any the chord brings about.
    const unsigned long long taken = taken_;
    std::weak_ptr<bool> alive = alive_;
    device_->client().afterCompositor([this, alive, taken] {
        if (!alive.expired() && taken == taken_) chordHeard_ = taken;
    });
}

bool DataControlClipboardOwner::owns() const { return source_ && !source_->cancelled(); }

bool DataControlClipboardOwner::handOff(double seconds) {
    if (!device_ || !owns()) return false;
    if (!handToKeeper(source_->formats())) return false;
    // The keeper takes the selection as soon as it runs: ours is cancelled then.
    return device_->waitUntil([this] { return !owns(); }, seconds);
}

} // namespace talvora::wayland
