#pragma once
// The Linux power-source readers.

#include "platform/PowerSourceReader.h"

#include <memory>
#include <string>

namespace talvora {

// UPower over the system bus (DBUS_SYSTEM_BUS_ADDRESS or the standard socket). Null when UPower
// does not answer.
std::unique_ptr<PowerSourceReader> makeUPowerReader();

// The power_supply folder under root ("/sys" normally): a mains supply online gives ac, a battery
// whose status is "Discharging" gives battery, anything else unknown. No change notifications.
std::unique_ptr<PowerSourceReader> makeSysfsReader(std::string root = "/sys");

// UPower when it answers, else sysfs under /sys.
std::unique_ptr<PowerSourceReader> makeDefaultPowerSourceReader();

} // namespace talvora
