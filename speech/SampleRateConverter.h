#pragma once
// A stateful resampler from a device's native rate to the system's 16 kHz mono float. Blocks are fed
// in order, each exactly once; the filter state carries from one block to the next. The output never
// runs ahead of the exact ratio: after every block the total output is at most
// floor(total input x 16000 / rate), so a block yields its truncated share or one sample more, and
// no input is ever dropped however long the stream runs.

#include "speech/ModelAudio.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct soxr;

namespace talvora {

class SampleRateConverter {
public:
    static constexpr double targetRate = modelSampleRate;

    // Throws std::runtime_error when no resampler can be made for the rate.
    explicit SampleRateConverter(double inputRate);
    ~SampleRateConverter();
    SampleRateConverter(const SampleRateConverter&) = delete;
    SampleRateConverter& operator=(const SampleRateConverter&) = delete;

    double inputRate() const { return inputRate_; }

    // The truncated share of one block of the given frame count.
    static std::size_t outputCapacity(double inputRate, std::size_t frames);

    // Converts one block. Input the resampler could not take this time (its output bound was
    // reached) is kept and goes in ahead of the next block, never a second time. Returns false on a
    // resampler error (the block is then dropped).
    bool convert(const float* input, std::size_t frames, std::vector<float>& out);

    // Input samples held back for the next block.
    std::size_t backlog() const { return pending_.size(); }

private:
    double inputRate_;
    soxr* soxr_ = nullptr;
    std::vector<float> pending_;
    // Since construction, to keep the output within the exact ratio.
    std::uint64_t totalIn_ = 0;
    std::uint64_t totalOut_ = 0;
};

} // namespace talvora
