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

    // The device stands and its connection has not broken.
    bool isReady() const;
    WaylandClient& client() { return client_; }
    // Handles the compositor's events until `done` says yes, at most `seconds`; whether it did.
    bool waitUntil(const std::function<bool()>& done, double seconds);
    // Whether the primary selection is served (the protocol's second version).
    bool servesPrimary() const { return primary_; }

    // Of an owner's types, at most this many are kept from its offer and read (in its order), this
    // many pipes at a time: the descriptors a read holds stay few whatever an owner offers.
    static constexpr std::size_t maxTypesRead = 64;
    static constexpr std::size_t typesPerBatch = 16;

    struct Offered {
        std::vector<std::string> types; // the first maxTypesRead, in the owner's order
        bool cut = false;               // the owner offered more
        unsigned long long serial = 0;  // which selection this is (see receive)
    };
    // The types the selection's owner offers now; none where the selection is empty.
    Offered offeredTypes(ClipboardSelection which);
    // Asks the owner of the selection, while it is still the one of `serial`, for each type into a
    // pipe of its own; the read ends, for readTypePipes off the main thread. Fewer pipes than
    // types (none where the selection changed) when not all could be asked for.
    std::vector<TypePipe> receive(ClipboardSelection which, const std::vector<std::string>& types,
                                  unsigned long long serial);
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
    // Offers announced and not yet replaced, with their types as announced (the first ones).
    std::map<zwlr_data_control_offer_v1*, Offered> offers_;
    unsigned long long serial_ = 0;
    zwlr_data_control_offer_v1* clipboard_ = nullptr;
    zwlr_data_control_offer_v1* primarySelection_ = nullptr;
};

} // namespace talvora::wayland
