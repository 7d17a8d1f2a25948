#include "speech/SampleRateConverter.h"

#include <soxr.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace talvora {

SampleRateConverter::SampleRateConverter(double inputRate) : inputRate_(inputRate) {
    if (!(inputRate > 0.0)) throw std::runtime_error("invalid input rate");
    soxr_error_t err = nullptr;
    soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    soxr_quality_spec_t q = soxr_quality_spec(SOXR_HQ, 0);
    soxr_ = soxr_create(inputRate, targetRate, 1, &err, &io, &q, nullptr);
    if (!soxr_ || err) {
        if (soxr_) soxr_delete(soxr_);
        soxr_ = nullptr;
        throw std::runtime_error(std::string("soxr_create failed: ") + (err ? err : "unknown"));
    }
}

SampleRateConverter::~SampleRateConverter() {
    if (soxr_) soxr_delete(soxr_);
}

std::size_t SampleRateConverter::outputCapacity(double inputRate, std::size_t frames) {
    if (!(inputRate > 0.0)) return 0;
    return static_cast<std::uint32_t>(targetRate / inputRate * static_cast<double>(frames));
}

bool SampleRateConverter::convert(const float* input, std::size_t frames, std::vector<float>& out) {
    // A block may yield one sample beyond its truncated share, as long as the total stays within
    // the exact ratio: so the fraction of a sample that each share leaves behind comes out later
    // instead of piling up, as held-back input here or as growing delay inside the resampler.
    totalIn_ += frames;
    const auto allowed = static_cast<std::uint64_t>(
        std::floor(static_cast<long double>(totalIn_) * targetRate / static_cast<long double>(inputRate_)));
    const std::size_t capacity = static_cast<std::size_t>(
        std::min<std::uint64_t>(outputCapacity(inputRate_, frames) + 1, allowed > totalOut_ ? allowed - totalOut_ : 0));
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
        totalIn_ -= ilen;
        return false;
    }
    out.resize(odone);
    totalOut_ += odone;
    // Keep what was not taken, to go in first next time.
    if (in == pending_.data()) {
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(idone));
    } else if (idone < ilen) {
        pending_.assign(input + idone, input + ilen);
    }
    return true;
}

} // namespace talvora
