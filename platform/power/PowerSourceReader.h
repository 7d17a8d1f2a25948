#pragma once
// Where the machine draws its power from: UPower's OnBattery on the system bus, else the kernel's
// /sys/class/power_supply, else unknown.

#include <functional>
#include <memory>
#include <string>

namespace talvora {

enum class PowerSource { ac, battery, unknown };

const char* powerSourceName(PowerSource s); // "ac", "battery", "unknown"

class PowerSourceReader {
public:
    virtual ~PowerSourceReader() = default;
    virtual PowerSource read() = 0;
    // Calls onChange (main thread) whenever the source may have changed. False when this reader
    // has no change notifications (the caller then re-reads on its own schedule).
    virtual bool watch(std::function<void()> onChange) = 0;
};

// UPower over the system bus (DBUS_SYSTEM_BUS_ADDRESS or the standard socket). Null when UPower
// does not answer.
std::unique_ptr<PowerSourceReader> makeUPowerReader();

// The power_supply folder under root ("/sys" normally): a mains supply online gives ac, a battery
// whose status is "Discharging" gives battery, anything else unknown. No change notifications.
std::unique_ptr<PowerSourceReader> makeSysfsReader(std::string root = "/sys");

// UPower when it answers, else sysfs under /sys.
std::unique_ptr<PowerSourceReader> makeDefaultPowerSourceReader();

} // namespace talvora
