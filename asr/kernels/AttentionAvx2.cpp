// Attention of many queries of one head (the encoder's windows, the prompt pass) on AVX2 + FMA,
// as the AVX-512 family's: the keys transposed once per call (depth-major, so a vector holds one
// depth of 8 keys and the scores need no horizontal sums), the scores of four queries at once,
// a vectorised softmax, and the weighted values up to eight vectors of the head at a time in
// registers.
#include "asr/kernels/ExpAvx2.h"
#include "asr/kernels/Kernels.h"

#include "asr/ThreadPool.h"

#include <immintrin.h>

#include <algorithm>

namespace talvora::asr::detail {

namespace {

__attribute__((target("avx2,fma"))) inline float hmax(__m256 v) {
    __m128 m = _mm_max_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    m = _mm_max_ps(m, _mm_movehl_ps(m, m));
    m = _mm_max_ss(m, _mm_shuffle_ps(m, m, 1));
    return _mm_cvtss_f32(m);
}

// Softmax of s[0, len) in place, s holding room up to a multiple of 8.
__attribute__((target("avx2,fma"))) void softmaxRow(float* s, int len) {
    const int full = len / 8 * 8;
    const __m256i tail = _mm256_cmpgt_epi32(_mm256_set1_epi32(len - full), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
    __m256 m = _mm256_set1_ps(-3.4e38f);
    for (int j = 0; j < full; j += 8) m = _mm256_max_ps(m, _mm256_loadu_ps(s + j));
    if (len > full) m = _mm256_max_ps(m, _mm256_blendv_ps(m, _mm256_loadu_ps(s + full), _mm256_castsi256_ps(tail)));
    const __m256 mx = _mm256_set1_ps(hmax(m));
    __m256 sum = _mm256_setzero_ps();
    for (int j = 0; j < full; j += 8) {
        const __m256 e = expNonPositive(_mm256_sub_ps(_mm256_loadu_ps(s + j), mx));
        _mm256_storeu_ps(s + j, e);
        sum = _mm256_add_ps(sum, e);
    }
    if (len > full) {
        const __m256 e =
            _mm256_and_ps(expNonPositive(_mm256_sub_ps(_mm256_loadu_ps(s + full), mx)), _mm256_castsi256_ps(tail));
        _mm256_storeu_ps(s + full, e);
        sum = _mm256_add_ps(sum, e);
    }
    alignas(32) float lanes[8];
    _mm256_store_ps(lanes, sum);
    double total = 0;
    for (float l : lanes) total += l;
    const __m256 inv = _mm256_set1_ps(static_cast<float>(1.0 / total));
    for (int j = 0; j < len; j += 8) _mm256_storeu_ps(s + j, _mm256_mul_ps(_mm256_loadu_ps(s + j), inv));
}

// o[0, 8 C) = sum over j < len of p[j] * value row j from depth d0.
template <int C>
__attribute__((target("avx2,fma"))) void weightedValues(const float* values, size_t kvStride, const float* p, int len,
                                                        float* o) {
    __m256 a[C];
#pragma GCC unroll 8
    for (int c = 0; c < C; ++c) a[c] = _mm256_setzero_ps();
    for (int j = 0; j < len; ++j) {
        const float* v = values + static_cast<size_t>(j) * kvStride;
        const __m256 x = _mm256_set1_ps(p[j]);
#pragma GCC unroll 8
        for (int c = 0; c < C; ++c) a[c] = _mm256_fmadd_ps(x, _mm256_loadu_ps(v + 8 * c), a[c]);
    }
#pragma GCC unroll 8
    for (int c = 0; c < C; ++c) _mm256_storeu_ps(o + 8 * c, a[c]);
}

using ValuesFn = void (*)(const float*, size_t, const float*, int, float*);
constexpr ValuesFn kValues[9] = {nullptr,           weightedValues<1>, weightedValues<2>,
                                 weightedValues<3>, weightedValues<4>, weightedValues<5>,
                                 weightedValues<6>, weightedValues<7>, weightedValues<8>};

} // namespace

__attribute__((target("avx2,fma"))) void attendQueriesAvx2(const float* q, size_t qStride, int nq, const float* keys,
                                                           const float* values, size_t kvStride, int len0, bool causal,
                                                           int hd, float scale, float* out, size_t outStride,
                                                           WorkerScratch& scratch) {
    const int lenMax = len0 + (causal ? nq - 1 : 0), padded = (lenMax + 7) / 8 * 8;
    float* const keysT = scratch.floats(ScratchSlot::keys, static_cast<size_t>(hd) * padded);
    float* const scores = scratch.floats(ScratchSlot::scores, static_cast<size_t>(4) * padded);
    for (int j = 0; j < padded; ++j) {
        const float* k = keys + static_cast<size_t>(j) * kvStride;
        for (int d = 0; d < hd; ++d) keysT[static_cast<size_t>(d) * padded + j] = j < lenMax ? k[d] : 0.0f;
    }
    for (int i0 = 0; i0 < nq; i0 += 4) {
        const int qn = std::min(4, nq - i0);
        const int len = len0 + (causal ? i0 + qn - 1 : 0); // the longest of the four
        for (int j0 = 0; j0 < len; j0 += 8) {
            __m256 acc[4] = {_mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps()};
            const float* kt = keysT + j0;
            for (int d = 0; d < hd; ++d) {
                const __m256 k = _mm256_loadu_ps(kt + static_cast<size_t>(d) * padded);
#pragma GCC unroll 4
                for (int i = 0; i < 4; ++i)
                    if (i < qn)
                        acc[i] =
                            _mm256_fmadd_ps(_mm256_set1_ps(q[static_cast<size_t>(i0 + i) * qStride + d]), k, acc[i]);
            }
            for (int i = 0; i < qn; ++i)
                _mm256_storeu_ps(scores + static_cast<size_t>(i) * padded + j0,
                                 _mm256_mul_ps(acc[i], _mm256_set1_ps(scale)));
        }
        for (int i = 0; i < qn; ++i) {
            const int li = len0 + (causal ? i0 + i : 0);
            float* si = scores + static_cast<size_t>(i) * padded;
            softmaxRow(si, li);
            float* o = out + static_cast<size_t>(i0 + i) * outStride;
            for (int d0 = 0; d0 < hd; d0 += 64)
                kValues[std::min(8, (hd - d0) / 8)](values + d0, kvStride, si, li, o + d0);
        }
    }
}

} // namespace talvora::asr::detail
