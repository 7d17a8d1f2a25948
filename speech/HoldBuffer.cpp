/*
 * Keeps one hold's samples in a ring. append writes at the end; once the cap is reached, it
 * advances start_ past the oldest samples and wraps across the end of the storage. reserveFor
 * grows the storage before it is full and unwraps the content to index 0. take copies the content
 * out oldest first and frees the storage, while clear only forgets the content.
 */
#include "speech/HoldBuffer.h"

#include "speech/ModelAudio.h"

#include <algorithm>
#include <cstring>

namespace talvora {

HoldBuffer::HoldBuffer(std::int64_t maxSamples) : max_(std::max<std::int64_t>(1, maxSamples)) {}

void HoldBuffer::reserveFor(std::int64_t n) {
    const auto cap = static_cast<std::int64_t>(storage_.size());
    if (n <= cap) return;
    // Growth is at least double and at least one second at modelSampleRate, capped at max_.
    // Starting from empty, 320 samples reserve 16000.
    std::int64_t next = std::max<std::int64_t>({n, cap * 2, std::int64_t(modelSampleRate)});
    next = std::min(next, max_);
    // Unwrap into the new storage so start_ becomes 0.
    std::vector<float> grown(static_cast<size_t>(next));
    const std::int64_t first = std::min(count_, cap - start_);
    if (first > 0) std::memcpy(grown.data(), storage_.data() + start_, sizeof(float) * first);
    if (count_ > first) std::memcpy(grown.data() + first, storage_.data(), sizeof(float) * (count_ - first));
    storage_ = std::move(grown);
    start_ = 0;
}

void HoldBuffer::assign(const std::vector<float>& samples) {
    clear();
    append(samples.data(), static_cast<std::int64_t>(samples.size()));
}

void HoldBuffer::append(const float* samples, std::int64_t n) {
    if (n <= 0) return;
    // Input at least as long as the cap replaces everything: with max_ 100 and n 150, only the
    // last 100 samples are kept.
    if (n >= max_) {
        samples += n - max_;
        n = max_;
        count_ = 0;
        start_ = 0;
    }
    reserveFor(std::min(max_, count_ + n));
    const auto cap = static_cast<std::int64_t>(storage_.size());
    // Drop the oldest samples that no longer fit under the cap.
    const std::int64_t overflow = count_ + n - cap;
    if (overflow > 0) {
        start_ = (start_ + overflow) % cap;
        count_ -= overflow;
    }
    std::int64_t end = (start_ + count_) % cap;
    const std::int64_t k = std::min(n, cap - end);
    std::memcpy(storage_.data() + end, samples, sizeof(float) * k);
    if (n > k) std::memcpy(storage_.data(), samples + k, sizeof(float) * (n - k));
    count_ += n;
}

std::vector<float> HoldBuffer::take() {
    std::vector<float> out;
    out.reserve(static_cast<size_t>(count_));
    const auto cap = static_cast<std::int64_t>(storage_.size());
    const std::int64_t first = std::min(count_, cap - start_);
    if (first > 0) out.insert(out.end(), storage_.begin() + start_, storage_.begin() + start_ + first);
    if (count_ > first) out.insert(out.end(), storage_.begin(), storage_.begin() + (count_ - first));
    storage_.clear();
    storage_.shrink_to_fit();
    start_ = 0;
    count_ = 0;
    return out;
}

void HoldBuffer::clear() {
    start_ = 0;
    count_ = 0;
}

} // namespace talvora
