// The element-wise activations of the many-input passes on AVX2 + FMA: SiLU gating (the decoder's
// SwiGLU) and GELU with the error function (the encoder), eight values a step, with the same
// approximations as the AVX-512 family's (an exponential good to 2 ulp on non-positive inputs, the
// error function to 1.5e-7). The last few values of a run take the same steps under a mask, so each
// value's result is the same wherever a run of it starts or ends.
#include "asr/kernels/ExpAvx2.h"
#include "asr/kernels/Kernels.h"

#include <immintrin.h>

#include <cstdint>

namespace talvora::asr::detail {

namespace {

__attribute__((target("avx2,fma"))) inline __m256 siluGateStep(__m256 x, __m256 u) {
    const __m256 negAbs = _mm256_or_ps(x, _mm256_set1_ps(-0.0f));
    const __m256 e = expNonPositive(negAbs);
    // x / (1 + e^-x), as x e / (1 + e) where x < 0 (e = e^x there), so nothing overflows.
    const __m256 neg = _mm256_cmp_ps(x, _mm256_setzero_ps(), _CMP_LT_OQ);
    const __m256 num = _mm256_blendv_ps(x, _mm256_mul_ps(x, e), neg);
    return _mm256_mul_ps(_mm256_div_ps(num, _mm256_add_ps(_mm256_set1_ps(1.0f), e)), u);
}

__attribute__((target("avx2,fma"))) inline __m256 geluStep(__m256 x) {
    const __m256 one = _mm256_set1_ps(1.0f), signMask = _mm256_set1_ps(-0.0f);
    const __m256 z = _mm256_mul_ps(x, _mm256_set1_ps(0.70710678118654752f));
    const __m256 sign = _mm256_and_ps(z, signMask);
    const __m256 a = _mm256_andnot_ps(signMask, z);
    const __m256 t = _mm256_div_ps(one, _mm256_fmadd_ps(a, _mm256_set1_ps(0.3275911f), one));
    __m256 p = _mm256_set1_ps(1.061405429f);
    p = _mm256_fmadd_ps(p, t, _mm256_set1_ps(-1.453152027f));
    p = _mm256_fmadd_ps(p, t, _mm256_set1_ps(1.421413741f));
    p = _mm256_fmadd_ps(p, t, _mm256_set1_ps(-0.284496736f));
    p = _mm256_fmadd_ps(p, t, _mm256_set1_ps(0.254829592f));
    p = _mm256_mul_ps(p, t);
    const __m256 e = expNonPositive(_mm256_sub_ps(_mm256_setzero_ps(), _mm256_mul_ps(a, a)));
    const __m256 erf = _mm256_or_ps(_mm256_fnmadd_ps(p, e, one), sign);
    return _mm256_mul_ps(_mm256_mul_ps(_mm256_set1_ps(0.5f), x), _mm256_add_ps(one, erf));
}

// Lanes [0, count) of a vector, for count < 8.
__attribute__((target("avx2,fma"))) inline __m256i firstLanes(size_t count) {
    return _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(count)), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
}

} // namespace

__attribute__((target("avx2,fma"))) void siluGateAvx2(float* gate, const float* up, size_t n) {
    size_t i = 0;
    for (; i + 8 <= n; i += 8)
        _mm256_storeu_ps(gate + i, siluGateStep(_mm256_loadu_ps(gate + i), _mm256_loadu_ps(up + i)));
    if (i < n) {
        const __m256i m = firstLanes(n - i);
        _mm256_maskstore_ps(gate + i, m, siluGateStep(_mm256_maskload_ps(gate + i, m), _mm256_maskload_ps(up + i, m)));
    }
}

__attribute__((target("avx2,fma"))) void geluAvx2(float* v, size_t n) {
    size_t i = 0;
    for (; i + 8 <= n; i += 8) _mm256_storeu_ps(v + i, geluStep(_mm256_loadu_ps(v + i)));
    if (i < n) {
        const __m256i m = firstLanes(n - i);
        _mm256_maskstore_ps(v + i, m, geluStep(_mm256_maskload_ps(v + i, m)));
    }
}

} // namespace talvora::asr::detail
