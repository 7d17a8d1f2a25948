/*
 * Each backend call is answered from the public `sources` list and the `reachable` switch; while
 * unreachable, every call fails with an error text, and opening a stream also sets code 6. Opening
 * a stream records the requested index and keeps the block handler, which deliver() calls by hand
 * until the returned stream is destroyed and clears it. Listeners are kept under increasing tokens
 * and called by fireDeviceChange().
 */
#include "support/FakeAudioBackend.h"

#include <gtest/gtest.h>

namespace talvora::test {

std::optional<std::vector<AudioSourceInfo>> FakeAudioBackend::listSources() {
    if (!reachable) return std::nullopt;
    return sources;
}

std::optional<AudioStreamFormat> FakeAudioBackend::sourceFormat(std::optional<std::uint32_t> index,
                                                                std::string& error) {
    if (!reachable) {
        error = "Cannot connect to the sound server: Connection refused";
        return std::nullopt;
    }
    // An index picks the source with that index, and no index picks the default; for example,
    // nullopt gives Mic A's 16000 Hz and 1 channel, and an unmatched index gives "missing".
    for (auto& s : sources)
        if (index ? s.index == *index : s.isDefault) return AudioStreamFormat{double(s.sampleRate), s.channels};
    error = "missing";
    return std::nullopt;
}

std::unique_ptr<AudioInputStream> FakeAudioBackend::openStream(std::optional<std::uint32_t> index, BlockHandler onBlock,
                                                               std::string& error, int& code) {
    if (!reachable) {
        error = "Cannot connect";
        code = 6;
        return nullptr;
    }
    opened.push_back(index);
    handler = std::move(onBlock);
    return std::make_unique<FakeStream>(this);
}

int FakeAudioBackend::addDeviceListListener(std::function<void()> fn) {
    listeners[next] = std::move(fn);
    return next++;
}

void FakeAudioBackend::deliver(const std::vector<float>& block, double rate) {
    // ASSERT_TRUE fails the test and returns from deliver when no stream holds a handler.
    ASSERT_TRUE(handler);
    handler(block.data(), block.size(), rate);
}

void FakeAudioBackend::fireDeviceChange() {
    // Iterating over a copy means a listener that removes itself or adds another during the call
    // cannot disturb the loop.
    auto copy = listeners;
    for (auto& [t, fn] : copy) fn();
}

} // namespace talvora::test
