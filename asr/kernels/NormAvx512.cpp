// The decoder's row norms on AVX-512 (the pass over many positions, and a decoding step's caller
// between its passes), with the values rmsNorm and rotateHalves give: the squares summed in double
// in the same four partial sums (a lane each), products and sums rounded one by one as theirs (no
// fused multiply-adds). The scalar functions cost about 200 ns a head of 128 and 1 us a row of
// 1024, together a tenth of a 145-position prompt pass on one thread.
#include "asr/kernels/Kernels.h"

#include <immintrin.h>

#include <cmath>

#pragma GCC optimize("fp-contract=off")

namespace talvora::asr::detail {

namespace {

// 1 / sqrt(mean square + eps) of n values (a multiple of 4), as rmsNorm: partial sum k of values
// k, k + 4, ...; a float's square is exact in double, so each add is the one rounding.
__attribute__((target("avx512f"))) float inverseRms(const float* x, int n, float eps) {
    __m256d part = _mm256_setzero_pd();
    for (int i = 0; i < n; i += 4) {
        const __m256d v = _mm256_cvtps_pd(_mm_loadu_ps(x + i));
        part = _mm256_add_pd(part, _mm256_mul_pd(v, v));
    }
    alignas(32) double p[4];
    _mm256_store_pd(p, part);
    const double ss = (p[0] + p[1]) + (p[2] + p[3]);
    return static_cast<float>(1.0 / std::sqrt(ss / n + eps));
}

} // namespace

__attribute__((target("avx512f"))) void rmsNormAvx512(const float* x, float* out, int n, const float* w, float eps) {
    const __m512 inv = _mm512_set1_ps(inverseRms(x, n, eps));
    for (int j = 0; j < n; j += 16)
        _mm512_storeu_ps(out + j, _mm512_mul_ps(_mm512_mul_ps(_mm512_loadu_ps(x + j), inv), _mm512_loadu_ps(w + j)));
}

__attribute__((target("avx512f"))) void addRowAvx512(float* x, const float* add, int n) {
    for (int j = 0; j < n; j += 16)
        _mm512_storeu_ps(x + j, _mm512_add_ps(_mm512_loadu_ps(x + j), _mm512_loadu_ps(add + j)));
}

__attribute__((target("avx512f"))) void normRotateHeadAvx512(float* h, int hd, const float* w, float eps,
                                                             const float* cosines, const float* sines) {
    const __m512 inv = _mm512_set1_ps(inverseRms(h, hd, eps));
    const int half = hd / 2;
    for (int j = 0; j < half; j += 16) {
        const __m512 a = _mm512_mul_ps(_mm512_mul_ps(_mm512_loadu_ps(h + j), inv), _mm512_loadu_ps(w + j));
        const __m512 b =
            _mm512_mul_ps(_mm512_mul_ps(_mm512_loadu_ps(h + half + j), inv), _mm512_loadu_ps(w + half + j));
        const __m512 c = _mm512_loadu_ps(cosines + j), s = _mm512_loadu_ps(sines + j);
        _mm512_storeu_ps(h + j, _mm512_sub_ps(_mm512_mul_ps(a, c), _mm512_mul_ps(b, s)));
        _mm512_storeu_ps(h + half + j, _mm512_add_ps(_mm512_mul_ps(b, c), _mm512_mul_ps(a, s)));
    }
}

} // namespace talvora::asr::detail
