/*
 * Computes a mixed-radix FFT. The constructor factors the length into 4s first, then 2s, 3s and
 * 5s, and builds the twiddle table once. transform then recurses one factor per level and combines
 * the sub-results with butterflies, only reading the plan, so one plan serves many calls.
 */
#include "asr/Fft.h"

#include <cmath>
#include <stdexcept>

namespace talvora::asr {

FftPlan::FftPlan(int n) : n_(n) {
    if (n <= 0) throw std::invalid_argument("FFT size must be positive");
    int rest = n;
    // Taking 4s first makes most levels radix-4: 400 factors as 4, 4, 5, 5, used one per recursion
    // level in that order.
    for (int p : {4, 2, 3, 5}) {
        while (rest % p == 0) {
            factors_.push_back(p);
            rest /= p;
        }
    }
    if (rest != 1) throw std::invalid_argument("FFT size " + std::to_string(n) + " has a prime factor above 5");
    twiddles_.resize(static_cast<size_t>(n));
    const double pi = std::acos(-1.0);
    for (int k = 0; k < n; ++k) twiddles_[static_cast<size_t>(k)] = std::polar(1.0, -2.0 * pi * k / n);
}

void FftPlan::forward(const std::complex<double>* in, std::complex<double>* out,
                      std::vector<std::complex<double>>& scratch) const {
    transform(in, out, n_, 1, 0, nullptr);
    (void)scratch;
}

// Decimation in time: out[0..n) gets the transform of in[0], in[stride], ... in[(n-1) stride].
void FftPlan::transform(const std::complex<double>* in, std::complex<double>* out, int n, int stride,
                        size_t factorIndex, std::complex<double>*) const {
    if (n == 1) {
        out[0] = in[0];
        return;
    }
    const int p = factors_[factorIndex];
    const int m = n / p;
    // Every p-th input forms one of p subsequences, each transformed into its own block out[q*m,
    // q*m+m).
    for (int q = 0; q < p; ++q) transform(in + q * stride, out + q * m, m, stride * p, factorIndex + 1, nullptr);

    // For 400 the levels have n = 400, 100, 25, 5 and step = 1, 4, 16, 80, so q*k*step always
    // indexes the one full-size table.
    const int step = n_ / n;     // W_n^x = W_N^(x * step)
    const int rootStep = n_ / p; // W_p^x = W_N^(x * rootStep)
    std::complex<double> t[5];
    for (int k = 0; k < m; ++k) {
        for (int q = 0; q < p; ++q) {
            const std::complex<double> v = out[q * m + k];
            t[q] = q == 0 ? v : v * twiddles_[static_cast<size_t>((q * k * step) % n_)];
        }
        if (p == 2) {
            out[k] = t[0] + t[1];
            out[k + m] = t[0] - t[1];
        } else if (p == 4) {
            const std::complex<double> a = t[0] + t[2], b = t[0] - t[2];
            const std::complex<double> c = t[1] + t[3];
            const std::complex<double> d = t[1] - t[3];
            // With this, the second and fourth outputs come out as b - i d and b + i d.
            const std::complex<double> dj(d.imag(), -d.real()); // -i * d
            out[k] = a + c;
            out[k + m] = b + dj;
            out[k + 2 * m] = a - c;
            out[k + 3 * m] = b - dj;
        } else {
            // Radix 3 and 5 take a direct p-point DFT of the twiddled values, with roots W_p read
            // from the same table.
            for (int r = 0; r < p; ++r) {
                std::complex<double> acc = t[0];
                for (int q = 1; q < p; ++q) acc += t[q] * twiddles_[static_cast<size_t>((q * r % p) * rootStep)];
                out[k + r * m] = acc;
            }
        }
    }
}

} // namespace talvora::asr
