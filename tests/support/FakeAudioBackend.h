#pragma once
// An in-process sound server: two sources (the default "Mic A" at 16 kHz mono, "Mic B" at 48 kHz
// stereo), blocks delivered by hand, device-list listeners fired by hand, and a switch that makes
// the server unreachable.

#include "platform/AudioInputBackend.h"

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace talvora::test {

class FakeAudioBackend : public AudioInputBackend {
public:
    struct FakeStream : AudioInputStream {
        FakeAudioBackend* owner;
        explicit FakeStream(FakeAudioBackend* o) : owner(o) {}
        ~FakeStream() override { owner->handler = nullptr; }
    };

    std::vector<AudioSourceInfo> sources{{7, "mic.a", "Mic A", true, false, 1, 16000},
                                         {9, "mic.b", "Mic B", false, false, 2, 48000}};
    bool reachable = true;
    BlockHandler handler;
    std::vector<std::optional<std::uint32_t>> opened;
    std::map<int, std::function<void()>> listeners;
    int next = 1;

    std::optional<std::vector<AudioSourceInfo>> listSources() override;
    std::optional<AudioStreamFormat> sourceFormat(std::optional<std::uint32_t> index, std::string& error) override;
    std::unique_ptr<AudioInputStream> openStream(std::optional<std::uint32_t> index, BlockHandler onBlock,
                                                 std::string& error, int& code) override;
    int addDeviceListListener(std::function<void()> fn) override;
    void removeDeviceListListener(int token) override { listeners.erase(token); }
    int deviceListListenerCount() const override { return static_cast<int>(listeners.size()); }

    // Hands a block to the open stream (a test failure when none is open).
    void deliver(const std::vector<float>& block, double rate = 16000);
    void fireDeviceChange();
};

} // namespace talvora::test
