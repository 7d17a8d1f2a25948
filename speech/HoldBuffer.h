#pragma once
// The recording of one hold: the pre-roll snapshot followed by every chunk of the hold, keeping only
// the latest maxSamples. A ring over a preallocated buffer, so that reaching the cap costs no move of
// the whole recording per chunk.

#include <cstdint>
#include <vector>

namespace talvora {

class HoldBuffer {
public:
    static constexpr std::int64_t defaultMaxSamples = 2880000; // 180 s at 16 kHz

    explicit HoldBuffer(std::int64_t maxSamples = defaultMaxSamples);

    // Replaces the content with the given samples (their latest maxSamples).
    void assign(const std::vector<float>& samples);
    // Appends, dropping the oldest samples beyond the cap.
    void append(const float* samples, std::int64_t n);
    // The recording, oldest first; the buffer is emptied.
    std::vector<float> take();
    void clear();

    std::int64_t size() const { return count_; }
    std::int64_t maxSamples() const { return max_; }

private:
    // Grows the storage (geometrically, up to the cap) so that it holds at least n samples.
    void reserveFor(std::int64_t n);

    std::vector<float> storage_;
    std::int64_t start_ = 0; // index of the oldest sample in storage_
    std::int64_t count_ = 0;
    std::int64_t max_;
};

} // namespace talvora
