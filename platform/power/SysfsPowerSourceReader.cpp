/*
 * Reads the kernel's power_supply entries directly: each entry's type file marks it as a mains or
 * USB supply or a battery, and any online supply wins over a battery. The reader cannot be told of
 * changes; the file also maps PowerSource values to names.
 */
#include "platform/power/PowerSourceReaders.h"

#include <filesystem>
#include <fstream>

namespace talvora {

const char* powerSourceName(PowerSource s) {
    switch (s) {
    case PowerSource::ac: return "ac";
    case PowerSource::battery: return "battery";
    case PowerSource::unknown: return "unknown";
    }
    // Reached only for a value outside the three enumerators.
    return "unknown";
}

namespace {

std::string readTrimmed(const std::filesystem::path& p) {
    std::ifstream in(p);
    std::string s;
    std::getline(in, s);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
    return s;
}

class SysfsReader : public PowerSourceReader {
public:
    explicit SysfsReader(std::string root) : root_(std::move(root)) {}

    PowerSource read() override {
        namespace fs = std::filesystem;
        std::error_code ec;
        const fs::path dir = fs::path(root_) / "class" / "power_supply";
        bool discharging = false;
        // A missing folder or an iteration error ends the loop, leaving unknown unless a
        // discharging battery was already seen.
        for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
            const std::string type = readTrimmed(it->path() / "type");
            if (type == "Mains" || type == "USB") {
                // Returns at the first online supply; a Mains entry with online 0 beside a
                // Discharging battery gives battery, but any online supply gives ac whatever the
                // battery says.
                if (readTrimmed(it->path() / "online") == "1") return PowerSource::ac;
            } else if (type == "Battery") {
                // Only a battery that plainly discharges means "on battery"; full, charging,
                // unknown or absent states do not.
                if (readTrimmed(it->path() / "status") == "Discharging") discharging = true;
            }
        }
        return discharging ? PowerSource::battery : PowerSource::unknown;
    }

    bool watch(std::function<void()>) override { return false; }

private:
    std::string root_;
};

} // namespace

std::unique_ptr<PowerSourceReader> makeSysfsReader(std::string root) {
    return std::make_unique<SysfsReader>(std::move(root));
}

} // namespace talvora
