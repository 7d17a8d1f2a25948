#pragma once
// The pre-roll: a fixed ring of the most recent 16 kHz samples, so a hold's recording can begin with
// the sound from just before the key went down. Allocated once per capacity; writes never allocate.

#include <cstdint>
#include <vector>

namespace talvora {

class AudioRingBuffer {
public:
    // Capacity in samples; values below 1 become 1.
    explicit AudioRingBuffer(std::int64_t capacity);

    // Samples a pre-roll of the given length needs: max(1, seconds x 16000 truncated). A length that
    // is not finite or lies outside 0..5 s is clamped into that range first.
    static std::int64_t capacityForSeconds(double seconds);
    static constexpr double maxPrerollSeconds = 5.0;

    // Appends n samples, overwriting the oldest.
    void write(const float* samples, std::int64_t n);
    // The valid samples, oldest first.
    std::vector<float> toArray() const;
    // Forgets the content (capacity and storage stay).
    void clear();

    std::int64_t capacity() const { return capacity_; }
    std::int64_t count() const { return count_; }

private:
    std::vector<float> storage_;
    std::int64_t writePos_ = 0;
    std::int64_t count_ = 0;
    std::int64_t capacity_ = 1;
};

} // namespace talvora
