#include "speech/SampleRateConverter.h"

#include <soxr.h>

#include <stdexcept>

namespace talvora {

SampleRateConverter::SampleRateConverter(double inputRate) : inputRate_(inputRate) {
    if (!(inputRate > 0.0))
        throw std::runtime_error("invalid input rate");
    soxr_error_t err = nullptr;
    soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    soxr_quality_spec_t q = soxr_quality_spec(SOXR_HQ, 0);
    soxr_ = soxr_create(inputRate, targetRate, 1, &err, &io, &q, nullptr);
    if (!soxr_ || err) {
        if (soxr_)
            soxr_delete(soxr_);
        soxr_ = nullptr;
        throw std::runtime_error(std::string("soxr_create failed: ") + (err ? err : "unknown"));
    }
}

SampleRateConverter::~SampleRateConverter() {
    if (soxr_)
        soxr_delete(soxr_);
}

std::size_t SampleRateConverter::outputCapacity(double inputRate, std::size_t frames) {
    if (!(inputRate > 0.0))
        return 0;
    return static_cast<std::uint32_t>(targetRate / inputRate * static_cast<double>(frames));
}

bool SampleRateConverter::convert(const float* input, std::size_t frames, std::vector<float>& out) {
    const std::size_t capacity = outputCapacity(inputRate_, frames);
    out.resize(capacity);
    const float* in = input;
    std::size_t ilen = frames;
    if (!pending_.empty()) {
        pending_.insert(pending_.end(), input, input + frames);
        in = pending_.data();
        ilen = pending_.size();
    }
    std::size_t idone = 0, odone = 0;
    soxr_error_t err = soxr_process(soxr_, in, ilen, &idone, out.data(), capacity, &odone);
    if (err) {
        out.clear();
        pending_.clear();
        return false;
    }
    out.resize(odone);
    // Keep what was not taken, to go in first next time.
    if (in == pending_.data()) {
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(idone));
    } else if (idone < ilen) {
        pending_.assign(input + idone, input + ilen);
    }
    // The truncated bound loses a fraction of a sample per block; do not let that pile up latency.
    const std::size_t maxBacklog = frames;
    if (pending_.size() > maxBacklog) {
        const std::size_t excess = pending_.size() - maxBacklog;
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(excess));
        dropped_ += excess;
    }
    return true;
}

} // namespace talvora
