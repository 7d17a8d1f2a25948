#pragma once
// One keyboard device as the evdev key reader sees it: a descriptor to wait on, the key events read
// from it and the keys it has down. The devices of /dev/input come through libevdev; the seam lets
// the reader run on recorded event streams as well.

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace talvora::evdev {

struct KeyChange {
    unsigned code = 0; // the kernel's KEY_* code
    bool pressed = false;
};

class InputDevice {
public:
    virtual ~InputDevice() = default;
    virtual int fd() const = 0;
    // Reads what the device has (never blocks) and appends the key presses and releases, repeats
    // left out; false once the device is gone (unplugged).
    virtual bool read(std::vector<KeyChange>& out) = 0;
};

// Opens one device node; nothing when it is no keyboard or cannot be read (`error` says why: an
// errno value, 0 for a device that is no keyboard).
using InputDeviceOpener = std::function<std::unique_ptr<InputDevice>(const std::string& path, int& error)>;

// A keyboard of /dev/input through libevdev, read only: the keys still reach every other program.
std::unique_ptr<InputDevice> openEvdevKeyboard(const std::string& path, int& error);

} // namespace talvora::evdev
