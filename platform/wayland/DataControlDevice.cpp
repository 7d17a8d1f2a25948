/*
 * Tracks the seat's clipboard and primary selection through wlr data-control, and lets the program
 * read them and put its own contents on them. Protocol events arrive in the static functions of
 * DataControlListeners, which pass them to a DataControlDevice (offers, selection changes, end of
 * service) or to a DataControlSource (a read of our contents, or our contents being replaced). The
 * device keeps each announced offer in offers_ with its types and a serial, and points clipboard_
 * and primarySelection_ at the current offers. A reader first calls offeredTypes, then calls
 * receive with the serial it got; receive refuses if the selection changed in between. take
 * creates a source that answers each send event from its formats until it is cancelled.
 */
#include "platform/wayland/DataControlDevice.h"

#include "platform/wayland/WaylandClient.h"
#include "wlr-data-control-unstable-v1-client-protocol.h"

#include <chrono>
#include <fcntl.h>
#include <mutex>
#include <unistd.h>
#include <wayland-client.h>

namespace talvora::wayland {

struct DataControlListeners {
    // Only the first maxTypesRead types are kept, and any beyond that just set cut. With 64 kept,
    // the 65th type sets cut, so the reader knows it read less than was offered. Events for an
    // offer that is no longer in offers_ are ignored.
    static void offerType(void* data, zwlr_data_control_offer_v1* offer, const char* mimeType) {
        auto& offers = static_cast<DataControlDevice*>(data)->offers_;
        auto it = offers.find(offer);
        if (it == offers.end() || !mimeType) return;
        DataControlDevice::Offered& offered = it->second;
        if (offered.types.size() < DataControlDevice::maxTypesRead)
            offered.types.emplace_back(mimeType);
        else
            offered.cut = true;
    }
    static void dataOffer(void* data, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* offer) {
        static_cast<DataControlDevice*>(data)->offered(offer);
    }
    static void selection(void* data, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* offer) {
        static_cast<DataControlDevice*>(data)->selected(ClipboardSelection::clipboard, offer);
    }
    static void primarySelection(void* data, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* offer) {
        static_cast<DataControlDevice*>(data)->selected(ClipboardSelection::primary, offer);
    }
    // Once the device is finished, isReady stays false, and every later offeredTypes, receive and
    // take returns nothing.
    static void finished(void* data, zwlr_data_control_device_v1*) {
        static_cast<DataControlDevice*>(data)->finished_ = true;
    }
    static void send(void* data, zwlr_data_control_source_v1*, const char* mimeType, int fd) {
        static_cast<DataControlSource*>(data)->send(mimeType, fd);
    }
    static void cancelled(void* data, zwlr_data_control_source_v1*) {
        static_cast<DataControlSource*>(data)->cancel();
    }
};

namespace {
const zwlr_data_control_offer_v1_listener offerListener = {&DataControlListeners::offerType};
const zwlr_data_control_device_v1_listener deviceListener = {
    &DataControlListeners::dataOffer, &DataControlListeners::selection, &DataControlListeners::finished,
    &DataControlListeners::primarySelection};
const zwlr_data_control_source_v1_listener sourceListener = {&DataControlListeners::send,
                                                             &DataControlListeners::cancelled};
} // namespace

DataControlSource::DataControlSource(zwlr_data_control_source_v1* proxy, ClipboardSnapshot formats)
    : proxy_(proxy), formats_(std::move(formats)) {
    zwlr_data_control_source_v1_add_listener(proxy_, &sourceListener, this);
}

DataControlSource::~DataControlSource() {
    if (proxy_) zwlr_data_control_source_v1_destroy(proxy_);
}

// The loop does not stop at the first match, so when a type appears twice, the bytes of its last
// entry are served. onSend hears only of types we actually serve.
void DataControlSource::send(const char* mimeType, int fd) {
    const std::string type = mimeType ? mimeType : "";
    QByteArray bytes;
    bool known = false;
    for (const auto& [format, data] : formats_) {
        if (format.toStdString() == type) {
            bytes = data;
            known = true;
        }
    }
    // An unknown type gets an empty answer: the pipe is closed all the same.
    writeAndClose(fd, known ? bytes : QByteArray());
    if (known && onSend) onSend(type);
}

void DataControlSource::cancel() {
    if (cancelled_) return;
    cancelled_ = true;
    if (onCancelled) onCancelled();
}

// The device is built on the first call only, and call_once makes sure concurrent first calls
// build just one. If there is no connection, or the device is not ready at that moment, this and
// every later call return null, with no second try.
DataControlDevice* DataControlDevice::shared() {
    static std::once_flag once;
    static DataControlDevice* device = nullptr;
    std::call_once(once, [] {
        WaylandClient* client = WaylandClient::shared();
        if (!client) return;
        auto* d = new DataControlDevice(*client);
        if (d->isReady())
            device = d;
        else
            delete d;
    });
    return device;
}

DataControlDevice::DataControlDevice(WaylandClient& client) : client_(client) {
    wl_seat* seat = client_.seat();
    if (!seat) return;
    // Asks for version 2; boundVersion below then tells whether the compositor granted 2, which
    // adds the primary selection, or only 1.
    manager_ = static_cast<zwlr_data_control_manager_v1*>(client_.bind(&zwlr_data_control_manager_v1_interface, 2));
    if (!manager_) return;
    primary_ = client_.boundVersion(&zwlr_data_control_manager_v1_interface, 2) >= 2;
    device_ = zwlr_data_control_manager_v1_get_data_device(manager_, seat);
    zwlr_data_control_device_v1_add_listener(device_, &deviceListener, this);
    // The selections as they are now, each with its offer's types.
    client_.roundtrip();
    client_.roundtrip();
}

DataControlDevice::~DataControlDevice() {
    for (auto& [offer, types] : offers_) zwlr_data_control_offer_v1_destroy(offer);
    if (device_) zwlr_data_control_device_v1_destroy(device_);
    if (manager_) zwlr_data_control_manager_v1_destroy(manager_);
    client_.flush();
}

void DataControlDevice::offered(zwlr_data_control_offer_v1* offer) {
    // Serials start at 1 and grow with each offer. An Offered{} with serial 0, as returned for an
    // empty selection, therefore never matches a live offer in receive.
    offers_[offer] = Offered{{}, false, ++serial_};
    zwlr_data_control_offer_v1_add_listener(offer, &offerListener, this);
}

zwlr_data_control_offer_v1*& DataControlDevice::current(ClipboardSelection which) {
    return which == ClipboardSelection::primary ? primarySelection_ : clipboard_;
}

// offer is null when the selection was cleared. The slot then holds null, and offeredTypes reports
// no types.
void DataControlDevice::selected(ClipboardSelection which, zwlr_data_control_offer_v1* offer) {
    zwlr_data_control_offer_v1*& slot = current(which);
    zwlr_data_control_offer_v1* old = slot;
    slot = offer;
    // The replaced offer is of no more use, unless it still stands for the other selection.
    if (old && old != offer && old != clipboard_ && old != primarySelection_) {
        offers_.erase(old);
        zwlr_data_control_offer_v1_destroy(old);
    }
}

bool DataControlDevice::isReady() const { return device_ != nullptr && !finished_ && client_.isOpen(); }

// Polls in a loop: check done, make a round trip to handle whatever the compositor sent, then
// sleep 10 ms. At the deadline, or when a round trip fails, it returns done() as it stands. With
// 0.25 seconds that is at most about 25 turns, plus the time the round trips take.
bool DataControlDevice::waitUntil(const std::function<bool()>& done, double seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline || !client_.roundtrip()) return done();
        usleep(10 * 1000);
    }
    return true;
}

// Returns a copy, so the caller keeps the types and serial even after the offer is replaced;
// receive checks that serial later.
DataControlDevice::Offered DataControlDevice::offeredTypes(ClipboardSelection which) {
    if (!isReady()) return {};
    client_.roundtrip(); // the newest selection
    zwlr_data_control_offer_v1* offer = current(which);
    auto it = offer ? offers_.find(offer) : offers_.end();
    return it == offers_.end() ? Offered{} : it->second;
}

std::vector<TypePipe> DataControlDevice::receive(ClipboardSelection which, const std::vector<std::string>& types,
                                                 unsigned long long serial) {
    std::vector<TypePipe> pipes;
    zwlr_data_control_offer_v1* offer = isReady() ? current(which) : nullptr;
    auto it = offer ? offers_.find(offer) : offers_.end();
    // Example: types are read under serial 7, then another client copies and its offer gets serial
    // 8. receive sees serial 8 on the current offer and returns no pipes, rather than reading the
    // new owner's contents as if they were the old owner's.
    if (it == offers_.end() || it->second.serial != serial) return pipes;
    for (const std::string& type : types) {
        int ends[2];
        if (pipe2(ends, O_CLOEXEC) != 0) break; // out of descriptors: the rest is not read
        // The request carries its own duplicate of the write end, so ours is closed right away.
        // Only the owner then holds a write end, and its close is what ends the read on ends[0].
        zwlr_data_control_offer_v1_receive(offer, type.c_str(), ends[1]);
        close(ends[1]);
        pipes.push_back({type, ends[0]});
    }
    client_.flush();
    return pipes;
}

std::unique_ptr<DataControlSource> DataControlDevice::take(ClipboardSelection which, ClipboardSnapshot formats) {
    // Nothing is offered for an empty snapshot, and the primary selection is taken only where
    // version 2 was bound.
    if (!isReady() || formats.empty()) return nullptr;
    if (which == ClipboardSelection::primary && !primary_) return nullptr;
    auto* proxy = zwlr_data_control_manager_v1_create_data_source(manager_);
    if (!proxy) return nullptr;
    for (const auto& entry : formats) zwlr_data_control_source_v1_offer(proxy, entry.first.toUtf8().constData());
    std::unique_ptr<DataControlSource> source(new DataControlSource(proxy, std::move(formats)));
    if (which == ClipboardSelection::primary)
        zwlr_data_control_device_v1_set_primary_selection(device_, proxy);
    else
        zwlr_data_control_device_v1_set_selection(device_, proxy);
    client_.flush();
    return source;
}

} // namespace talvora::wayland
