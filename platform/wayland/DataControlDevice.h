#pragma once
// The seat's clipboard and primary selection through wlr data-control (zwlr_data_control_manager_v1):
// the compositor tells every change of either selection, with the types its owner offers, and lets
// us read and take them without the keyboard focus, so the user's contents are saved and given back
// while another program is in front. One device per connection, its events on the main loop.

#include "platform/ClipboardAccess.h"
#include "platform/wayland/PipeTransfer.h"

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

struct zwlr_data_control_manager_v1;
struct zwlr_data_control_device_v1;
struct zwlr_data_control_source_v1;
struct zwlr_data_control_offer_v1;

namespace talvora::wayland {

class WaylandClient;

// A selection taken by us: serves its formats to every client that asks, until another client's
// selection replaces it or it is destroyed.
class DataControlSource {
public:
    ~DataControlSource();
    DataControlSource(const DataControlSource&) = delete;
    DataControlSource& operator=(const DataControlSource&) = delete;

    // A client asked for a type we serve (its bytes are already on their way to it).
    std::function<void(const std::string& mimeType)> onSend;
    // Another selection replaced ours; nothing is served any more.
    std::function<void()> onCancelled;
    bool cancelled() const { return cancelled_; }
    const ClipboardSnapshot& formats() const { return formats_; }

private:
    friend class DataControlDevice;
    friend struct DataControlListeners;
    DataControlSource(zwlr_data_control_source_v1* proxy, ClipboardSnapshot formats);
    void send(const char* mimeType, int fd);
    void cancel();

    zwlr_data_control_source_v1* proxy_ = nullptr;
    ClipboardSnapshot formats_;
    bool cancelled_ = false;
};

class DataControlDevice {
public:
    // The device of the shared connection; null where the compositor offers no data control.
    static DataControlDevice* shared();

    explicit DataControlDevice(WaylandClient& client);
    ~DataControlDevice();
    DataControlDevice(const DataControlDevice&) = delete;
    DataControlDevice& operator=(const DataControlDevice&) = delete;

    bool isReady() const { return device_ != nullptr && !finished_; }
    // Whether the primary selection is served (the protocol's second version).
    bool servesPrimary() const { return primary_; }

    // The types the selection's owner offers now, in its order; empty where the selection is empty.
    std::vector<std::string> offeredTypes(ClipboardSelection which);
    // Asks the selection's owner for every type it offers, each into a pipe of its own; the read
    // ends, for readTypePipes off the main thread. Empty where nothing is on the selection.
    std::vector<TypePipe> receiveAll(ClipboardSelection which);
    // Takes the selection with a source of ours serving the formats (in their order); null where
    // it cannot be taken (no device, no primary selection, nothing to offer).
    std::unique_ptr<DataControlSource> take(ClipboardSelection which, ClipboardSnapshot formats);

private:
    friend struct DataControlListeners;
    void offered(zwlr_data_control_offer_v1* offer);
    void selected(ClipboardSelection which, zwlr_data_control_offer_v1* offer);
    zwlr_data_control_offer_v1*& current(ClipboardSelection which);

    WaylandClient& client_;
    zwlr_data_control_manager_v1* manager_ = nullptr;
    zwlr_data_control_device_v1* device_ = nullptr;
    bool primary_ = false;
    bool finished_ = false;
    // Offers announced and not yet replaced, with their types as announced.
    std::map<zwlr_data_control_offer_v1*, std::vector<std::string>> offers_;
    zwlr_data_control_offer_v1* clipboard_ = nullptr;
    zwlr_data_control_offer_v1* primarySelection_ = nullptr;
};

} // namespace talvora::wayland
