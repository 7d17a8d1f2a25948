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
    // Called on the power monitor's worker thread; it may wait.
    virtual PowerSource read() = 0;
    // Calls onChange (main thread) whenever the source may have changed. False when this reader
    // has no change notifications (the caller then re-reads on its own schedule).
    virtual bool watch(std::function<void()> onChange) = 0;
};

} // namespace talvora
