#pragma once
// The Linux power-source readers.

#include "platform/PowerSourceReader.h"

#include <memory>
#include <string>

namespace talvora {

// UPower over the system bus (DBUS_SYSTEM_BUS_ADDRESS or the standard socket). Null when UPower
// does not answer (this asks it once, and may wait up to 3 s).
std::unique_ptr<PowerSourceReader> makeUPowerReader();

// The power_supply folder under root ("/sys" normally): a mains supply online gives ac, a battery
// whose status is "Discharging" gives battery, anything else unknown. No change notifications.
std::unique_ptr<PowerSourceReader> makeSysfsReader(std::string root = "/sys");

// UPower at each read when it answers, else sysfs under /sys. Making it asks nothing of the bus.
std::unique_ptr<PowerSourceReader> makeDefaultPowerSourceReader();

} // namespace talvora
