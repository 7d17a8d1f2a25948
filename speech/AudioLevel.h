#pragma once
// The level of a chunk for the meter: its root mean square, scaled by 8 and capped at 1.

#include <cmath>
#include <cstddef>

namespace talvora {

inline float rootMeanSquare(const float* samples, std::size_t n) {
    if (n == 0) return 0.0f;
    double sum = 0.0;
    for (std::size_t i = 0; i < n; ++i) sum += static_cast<double>(samples[i]) * samples[i];
    return static_cast<float>(std::sqrt(sum / static_cast<double>(n)));
}

inline float levelFromRms(float rms) {
    const float level = rms * 8.0f;
    return level > 1.0f ? 1.0f : level;
}

} // namespace talvora
