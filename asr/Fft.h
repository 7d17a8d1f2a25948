#pragma once
// Complex FFT of a fixed length whose factors are 2, 3, 4 and 5 (the mel front end uses 400),
// in double precision. A plan is immutable after construction and may be shared by threads;
// each thread passes its own scratch buffer.
#include <complex>
#include <vector>

namespace talvora::asr {

class FftPlan {
public:
    explicit FftPlan(int n); // throws std::invalid_argument if n has a prime factor above 5

    int size() const { return n_; }
    // Forward transform (e^{-2 pi i k n / N}) of `in` into `out`; both hold size() values and
    // must not overlap. `scratch` is resized as needed.
    void forward(const std::complex<double>* in, std::complex<double>* out,
                 std::vector<std::complex<double>>& scratch) const;

private:
    void transform(const std::complex<double>* in, std::complex<double>* out, int n, int stride, size_t factorIndex,
                   std::complex<double>* scratch) const;

    int n_;
    std::vector<int> factors_;
    std::vector<std::complex<double>> twiddles_; // e^{-2 pi i k / n}, k in [0, n)
};

} // namespace talvora::asr
