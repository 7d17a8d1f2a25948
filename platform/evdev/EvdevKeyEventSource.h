#pragma once
// KeyEventSource on the keyboard devices themselves (evdev), for a bare modifier as hold key on any
// compositor. Only when the user turns it on: reading /dev/input needs the `input` group, which lets
// a program read every key typed. The folder is watched (inotify), so keyboards that are plugged in
// later are read as well, and one unplugged while a key is down releases that key.
// Key codes are the kernel's plus 8, as X numbers the same keys. Whether a key is a level shift
// (AltGr) is the user's layout's say. Keys are delivered only while the session gate is open: never
// while the screen is locked or another user's session is in front, and a key held when it closes
// is let go.

#include "platform/KeyEventSource.h"
#include "platform/evdev/InputDevice.h"
#include "platform/evdev/LayoutKeycodes.h"
#include "platform/evdev/SessionGate.h"

#include <map>
#include <memory>
#include <string>

class QSocketNotifier;

namespace talvora::evdev {

// What reading the keyboards would find in the folder right now.
struct KeyboardAccess {
    int deviceNodes = 0; // event* nodes
    int unreadable = 0;  // refused to this user (not in the `input` group)
    int keyboards = 0;   // opened as keyboards
};

class EvdevKeyEventSource : public KeyEventSource {
public:
    explicit EvdevKeyEventSource(std::string folder = "/dev/input", InputDeviceOpener opener = openEvdevKeyboard);
    ~EvdevKeyEventSource() override;

    // True while a keyboard is read, or none is there yet and the folder can be watched for one.
    bool canListen() override;
    bool install(std::function<void(const RawKeyEvent&)> handler) override;
    void remove() override;
    std::vector<unsigned> keycodesForKeysym(unsigned long keysym) override;
    std::set<unsigned> pressedKeycodes() override;

    // Where keys may be delivered (default: always) and the layout's level shifts (default: the
    // system's layout); set before install().
    void setSessionGate(std::unique_ptr<SessionGate> gate);
    void setLayout(LayoutKeycodes layout) { layout_ = std::move(layout); }

    KeyboardAccess probe() const;
    // Keyboards being read now.
    size_t openKeyboards() const { return devices_.size(); }

private:
    struct Device {
        std::unique_ptr<InputDevice> input;
        std::unique_ptr<QSocketNotifier> notifier;
        std::set<unsigned> down;
    };
    void openDevice(const std::string& name);
    void closeDevice(const std::string& name);
    void readDevice(const std::string& name);
    void readFolderEvents();
    void deliver(unsigned code, bool pressed);
    bool anyDown(unsigned code) const;
    void gateChanged();

    std::string folder_;
    InputDeviceOpener opener_;
    std::function<void(const RawKeyEvent&)> handler_;
    int inotify_ = -1;
    std::unique_ptr<QSocketNotifier> folderNotifier_;
    std::map<std::string, Device> devices_;
    std::unique_ptr<SessionGate> gate_;
    LayoutKeycodes layout_;
};

// Whether the folder entry is an event device node ("event" and a number).
bool isEventNodeName(const std::string& name);

} // namespace talvora::evdev
