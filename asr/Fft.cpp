#include "asr/Fft.h"

#include <stdexcept>

namespace talvora::asr {

FftPlan::FftPlan(int n) : n_(n) {
    if (n <= 0) throw std::invalid_argument("FFT size must be positive");
}

void FftPlan::forward(const std::complex<double>* in, std::complex<double>* out,
                      std::vector<std::complex<double>>&) const {
    // Plain DFT until the factored transform lands.
    for (int k = 0; k < n_; ++k) {
        std::complex<double> acc = 0;
        for (int t = 0; t < n_; ++t) acc += in[t] * std::polar(1.0, -2.0 * 3.14159265358979323846 * k * t / n_);
        out[k] = acc;
    }
}

void FftPlan::transform(const std::complex<double>*, std::complex<double>*, int, int, size_t,
                        std::complex<double>*) const {}

}  // namespace talvora::asr
