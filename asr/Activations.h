#pragma once
// Element-wise and row-wise helpers of the encoder and decoder (float32).
#include <cmath>
#include <cstddef>

namespace talvora::asr {

inline float gelu(float x) { return 0.5f * x * (1.0f + std::erf(x * 0.70710678118654752f)); }
inline float silu(float x) { return x / (1.0f + std::exp(-x)); }

inline void layerNorm(const float* x, float* out, int n, const float* w, const float* b, float eps) {
    double mean = 0;
    for (int i = 0; i < n; ++i) mean += x[i];
    mean /= n;
    double var = 0;
    for (int i = 0; i < n; ++i) {
        double d = x[i] - mean;
        var += d * d;
    }
    var /= n;
    const float inv = static_cast<float>(1.0 / std::sqrt(var + eps));
    const float m = static_cast<float>(mean);
    for (int i = 0; i < n; ++i) out[i] = (x[i] - m) * inv * w[i] + b[i];
}

inline void rmsNorm(const float* x, float* out, int n, const float* w, float eps) {
    // Four partial sums: one chain of dependent double adds would be the longest wait of a
    // decoding step's serial part.
    double part[4] = {0, 0, 0, 0};
    int i = 0;
    for (; i + 4 <= n; i += 4)
        for (int k = 0; k < 4; ++k) part[k] += static_cast<double>(x[i + k]) * x[i + k];
    for (; i < n; ++i) part[0] += static_cast<double>(x[i]) * x[i];
    const double ss = (part[0] + part[1]) + (part[2] + part[3]);
    const float inv = static_cast<float>(1.0 / std::sqrt(ss / n + eps));
    for (int j = 0; j < n; ++j) out[j] = x[j] * inv * w[j];
}

// Rotary position embedding of one head in place: the first and second halves of h rotated
// pairwise by the angles whose cosines and sines are given (half values each).
inline void rotateHalves(float* h, const float* cosines, const float* sines, int half) {
    for (int j = 0; j < half; ++j) {
        const float a = h[j], b = h[j + half];
        h[j] = a * cosines[j] - b * sines[j];
        h[j + half] = b * cosines[j] + a * sines[j];
    }
}

// In-place softmax over n values.
inline void softmax(float* v, int n) {
    float m = v[0];
    for (int i = 1; i < n; ++i) m = v[i] > m ? v[i] : m;
    double s = 0;
    for (int i = 0; i < n; ++i) {
        v[i] = std::exp(v[i] - m);
        s += v[i];
    }
    const float inv = static_cast<float>(1.0 / s);
    for (int i = 0; i < n; ++i) v[i] *= inv;
}

} // namespace talvora::asr
