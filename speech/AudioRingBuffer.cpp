/*
 * Keeps the newest capacity samples in storage_. writePos_ is the slot the next sample goes to,
 * and once the ring is full it is also the oldest sample. count_ grows with each write until it
 * reaches capacity, and toArray unrolls the ring into oldest-first order.
 */
#include "speech/AudioRingBuffer.h"

#include "speech/ModelAudio.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace talvora {

AudioRingBuffer::AudioRingBuffer(std::int64_t capacity)
    : storage_(static_cast<size_t>(std::max<std::int64_t>(1, capacity)), 0.0f),
      capacity_(std::max<std::int64_t>(1, capacity)) {}

std::int64_t AudioRingBuffer::capacityForSeconds(double seconds) {
    // NaN and negative lengths mean no pre-roll; huge ones would allocate without bound.
    if (!(seconds > 0.0)) seconds = 0.0;
    if (seconds > maxPrerollSeconds) seconds = maxPrerollSeconds;
    // For example, 0.5 s gives 8000 samples; 0 s, NaN or a negative length gives 1.
    return std::max<std::int64_t>(1, static_cast<std::int64_t>(seconds * modelSampleRate));
}

void AudioRingBuffer::write(const float* samples, std::int64_t n) {
    if (n <= 0) return;
    // Only the last capacity samples survive, placed from slot 0 so that the oldest lies at
    // writePos_ 0; with capacity 4 and n 6, samples 2..5 are kept.
    if (n >= capacity_) {
        std::memcpy(storage_.data(), samples + (n - capacity_), sizeof(float) * capacity_);
        writePos_ = 0;
        count_ = capacity_;
        return;
    }
    // A write that crosses the end is split: with capacity 8, writePos_ 6 and n 4, two samples go
    // to slots 6 and 7, two to slots 0 and 1, and writePos_ becomes 2.
    const std::int64_t k = std::min(n, capacity_ - writePos_);
    std::memcpy(storage_.data() + writePos_, samples, sizeof(float) * k);
    if (n > k) std::memcpy(storage_.data(), samples + k, sizeof(float) * (n - k));
    writePos_ = (writePos_ + n) % capacity_;
    count_ = std::min(capacity_, count_ + n);
}

std::vector<float> AudioRingBuffer::toArray() const {
    if (count_ < 1) return {};
    // Until the ring first fills, writePos_ equals count_, so the valid samples lie at
    // 0..count_-1.
    if (count_ < capacity_) return std::vector<float>(storage_.begin(), storage_.begin() + count_);
    std::vector<float> out;
    out.reserve(static_cast<size_t>(capacity_));
    out.insert(out.end(), storage_.begin() + writePos_, storage_.end());
    out.insert(out.end(), storage_.begin(), storage_.begin() + writePos_);
    return out;
}

// Old samples stay in storage but are never read, since toArray only returns count_ of them.
void AudioRingBuffer::clear() {
    writePos_ = 0;
    count_ = 0;
}

} // namespace talvora
