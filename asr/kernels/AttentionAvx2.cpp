// AVX2 + FMA kernels of the decoder's non-matrix loops: the attention of a group of query heads
// over the cached keys and values, and the SwiGLU gate. Without them the AVX2 family ran these
// as plain loops whose float sums the compiler may not reorder, one multiply-add at a time: a
// decoding step's attention alone took a quarter of it on two threads.
#include "asr/kernels/Kernels.h"

#include <immintrin.h>

#include <algorithm>
#include <cstdint>

namespace talvora::asr::detail {

namespace {

__attribute__((target("avx2,fma"))) inline float hsum8(__m256 v) {
    __m128 lo = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    lo = _mm_add_ps(lo, _mm_movehl_ps(lo, lo));
    lo = _mm_add_ss(lo, _mm_shuffle_ps(lo, lo, 1));
    return _mm_cvtss_f32(lo);
}

__attribute__((target("avx2,fma"))) inline float hmax8(__m256 v) {
    __m128 lo = _mm_max_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    lo = _mm_max_ps(lo, _mm_movehl_ps(lo, lo));
    lo = _mm_max_ss(lo, _mm_shuffle_ps(lo, lo, 1));
    return _mm_cvtss_f32(lo);
}

// e^x for x <= 0, relative error about 2e-7: 2^n * p(r) with r in [-ln2/2, ln2/2] (the
// polynomial of the AVX-512 kernels, so both families agree).
__attribute__((target("avx2,fma"))) inline __m256 expNonPositive8(__m256 x) {
    x = _mm256_max_ps(x, _mm256_set1_ps(-87.0f));
    const __m256 n = _mm256_round_ps(_mm256_mul_ps(x, _mm256_set1_ps(1.44269504088896341f)),
                                     _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    __m256 r = _mm256_fnmadd_ps(n, _mm256_set1_ps(0.693359375f), x);
    r = _mm256_fnmadd_ps(n, _mm256_set1_ps(-2.12194440e-4f), r);
    __m256 p = _mm256_set1_ps(1.9875691500e-4f);
    p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(1.3981999507e-3f));
    p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(8.3334519073e-3f));
    p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(4.1665795894e-2f));
    p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(1.6666665459e-1f));
    p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(5.0000001201e-1f));
    p = _mm256_fmadd_ps(p, _mm256_mul_ps(r, r), _mm256_add_ps(r, _mm256_set1_ps(1.0f)));
    // 2^n for n in [-126, 0]: a normal float built from its exponent field.
    const __m256i e = _mm256_slli_epi32(_mm256_add_epi32(_mm256_cvtps_epi32(n), _mm256_set1_epi32(127)), 23);
    return _mm256_mul_ps(p, _mm256_castsi256_ps(e));
}

// Lanes [0, count) set (all of them for 8 or more).
__attribute__((target("avx2"))) inline __m256i firstLanes8(int count) {
    return _mm256_cmpgt_epi32(_mm256_set1_epi32(std::min(count, 8)), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
}

// Softmax of s[0, len) in place.
__attribute__((target("avx2,fma"))) void softmaxRow8(float* s, int len) {
    const int full = len / 8 * 8;
    const __m256i tail = firstLanes8(len - full);
    __m256 m = _mm256_set1_ps(-3.4e38f);
    for (int j = 0; j < full; j += 8) m = _mm256_max_ps(m, _mm256_loadu_ps(s + j));
    if (full < len)
        m = _mm256_max_ps(m, _mm256_blendv_ps(m, _mm256_maskload_ps(s + full, tail), _mm256_castsi256_ps(tail)));
    const __m256 mx = _mm256_set1_ps(hmax8(m));
    __m256 sum = _mm256_setzero_ps();
    for (int j = 0; j < full; j += 8) {
        const __m256 e = expNonPositive8(_mm256_sub_ps(_mm256_loadu_ps(s + j), mx));
        _mm256_storeu_ps(s + j, e);
        sum = _mm256_add_ps(sum, e);
    }
    if (full < len) {
        const __m256 e = _mm256_and_ps(expNonPositive8(_mm256_sub_ps(_mm256_maskload_ps(s + full, tail), mx)),
                                       _mm256_castsi256_ps(tail));
        _mm256_maskstore_ps(s + full, tail, e);
        sum = _mm256_add_ps(sum, e);
    }
    const __m256 inv = _mm256_set1_ps(1.0f / hsum8(sum));
    for (int j = 0; j < full; j += 8) _mm256_storeu_ps(s + j, _mm256_mul_ps(_mm256_loadu_ps(s + j), inv));
    if (full < len) _mm256_maskstore_ps(s + full, tail, _mm256_mul_ps(_mm256_maskload_ps(s + full, tail), inv));
}

// silu(x) * u = x / (1 + e^-x) * u, from e = e^-|x| so the exponent never overflows.
__attribute__((target("avx2,fma"))) inline __m256 siluGateStep8(__m256 x, __m256 u) {
    const __m256 negAbs = _mm256_or_ps(x, _mm256_set1_ps(-0.0f));
    const __m256 e = expNonPositive8(negAbs);
    const __m256 neg = _mm256_cmp_ps(x, _mm256_setzero_ps(), _CMP_LT_OQ);
    const __m256 num = _mm256_blendv_ps(x, _mm256_mul_ps(x, e), neg);
    return _mm256_mul_ps(_mm256_div_ps(num, _mm256_add_ps(_mm256_set1_ps(1.0f), e)), u);
}

} // namespace

__attribute__((target("avx2,fma"))) void attendGroupAvx2(const float* q, int group, const float* keys,
                                                         const float* values, size_t kvStride, int len, int hd,
                                                         float scale, float* out, float* scores) {
    const int chunks = hd / 8;
    // Rows kAhead further on are fetched while this one is used (the hardware prefetcher stops at
    // page ends; prefetches never fault, past the end included).
    constexpr int kAhead = 8;
    const size_t aheadFloats = kAhead * kvStride;
    // Scores: each key row is read once for every query head of the group.
    for (int j = 0; j < len; ++j) {
        const float* k = keys + static_cast<size_t>(j) * kvStride;
        for (int c = 0; c < chunks; c += 2)
            _mm_prefetch(reinterpret_cast<const char*>(k + aheadFloats + 8 * c), _MM_HINT_T0);
        for (int g = 0; g < group; ++g) {
            const float* qg = q + static_cast<size_t>(g) * hd;
            __m256 a = _mm256_mul_ps(_mm256_loadu_ps(qg), _mm256_loadu_ps(k));
            __m256 b = _mm256_mul_ps(_mm256_loadu_ps(qg + 8), _mm256_loadu_ps(k + 8));
            for (int c = 2; c < chunks; c += 2) {
                a = _mm256_fmadd_ps(_mm256_loadu_ps(qg + 8 * c), _mm256_loadu_ps(k + 8 * c), a);
                b = _mm256_fmadd_ps(_mm256_loadu_ps(qg + 8 * c + 8), _mm256_loadu_ps(k + 8 * c + 8), b);
            }
            scores[static_cast<size_t>(g) * len + j] = hsum8(_mm256_add_ps(a, b)) * scale;
        }
    }
    for (int g = 0; g < group; ++g) softmaxRow8(scores + static_cast<size_t>(g) * len, len);
    // Weighted values, 32 columns of two heads at a time in registers: each value row's piece
    // serves both heads.
    for (int g0 = 0; g0 < group; g0 += 2) {
        const bool two = g0 + 1 < group;
        const float* pa = scores + static_cast<size_t>(g0) * len;
        const float* pb = two ? pa + len : pa;
        float* oa = out + static_cast<size_t>(g0) * hd;
        float* ob = two ? oa + hd : nullptr;
        for (int c0 = 0; c0 < hd; c0 += 32) {
            __m256 a[4], b[4];
#pragma GCC unroll 4
            for (int c = 0; c < 4; ++c) a[c] = b[c] = _mm256_setzero_ps();
            for (int j = 0; j < len; ++j) {
                const float* v = values + static_cast<size_t>(j) * kvStride + c0;
                if (c0 == 0)
                    for (int c = 0; c < chunks; c += 2)
                        _mm_prefetch(reinterpret_cast<const char*>(v + aheadFloats + 8 * c), _MM_HINT_T0);
                const __m256 x = _mm256_broadcast_ss(pa + j), y = _mm256_broadcast_ss(pb + j);
#pragma GCC unroll 4
                for (int c = 0; c < 4; ++c) {
                    const __m256 vc = _mm256_loadu_ps(v + 8 * c);
                    a[c] = _mm256_fmadd_ps(x, vc, a[c]);
                    b[c] = _mm256_fmadd_ps(y, vc, b[c]);
                }
            }
#pragma GCC unroll 4
            for (int c = 0; c < 4; ++c) {
                _mm256_storeu_ps(oa + c0 + 8 * c, a[c]);
                if (two) _mm256_storeu_ps(ob + c0 + 8 * c, b[c]);
            }
        }
    }
}

__attribute__((target("avx2,fma"))) void siluGateAvx2(float* gate, const float* up, size_t n) {
    size_t i = 0;
    for (; i + 8 <= n; i += 8)
        _mm256_storeu_ps(gate + i, siluGateStep8(_mm256_loadu_ps(gate + i), _mm256_loadu_ps(up + i)));
    if (i < n) {
        const __m256i m = firstLanes8(static_cast<int>(n - i));
        _mm256_maskstore_ps(gate + i, m, siluGateStep8(_mm256_maskload_ps(gate + i, m), _mm256_maskload_ps(up + i, m)));
    }
}

} // namespace talvora::asr::detail
