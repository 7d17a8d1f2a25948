// AVX2 + FMA attention: a group of query heads over the cached keys and values (a decoding step),
// and many queries of one head (the encoder's windows, the prompt pass). Without them the AVX2
// family ran these as plain loops whose float sums the compiler may not reorder, one multiply-add
// at a time: a decoding step's attention alone took a quarter of it on two threads.
#include "asr/kernels/ExpAvx2.h"
#include "asr/kernels/Kernels.h"

#include "asr/ThreadPool.h"

#include <immintrin.h>

#include <algorithm>
#include <cstdint>

namespace talvora::asr::detail {

namespace {

// Folds eight lanes to four, then two, then one in a fixed order, so the same vector always gives
// the same sum.
__attribute__((target("avx2,fma"))) inline float hsum8(__m256 v) {
    __m128 lo = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    lo = _mm_add_ps(lo, _mm_movehl_ps(lo, lo));
    lo = _mm_add_ss(lo, _mm_shuffle_ps(lo, lo, 1));
    return _mm_cvtss_f32(lo);
}

// Same folding as hsum8, with max in place of add.
__attribute__((target("avx2,fma"))) inline float hmax8(__m256 v) {
    __m128 lo = _mm_max_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    lo = _mm_max_ps(lo, _mm_movehl_ps(lo, lo));
    lo = _mm_max_ss(lo, _mm_shuffle_ps(lo, lo, 1));
    return _mm_cvtss_f32(lo);
}

// Lanes [0, count) set (all of them for 8 or more).
__attribute__((target("avx2"))) inline __m256i firstLanes8(int count) {
    // Lane i is set when i < count. Example: count 3 sets lanes 0 to 2, and zero or a negative
    // count sets none.
    return _mm256_cmpgt_epi32(_mm256_set1_epi32(std::min(count, 8)), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
}

// Softmax of s[0, len) in place.
__attribute__((target("avx2,fma"))) void softmaxRow8(float* s, int len) {
    // Example: len 21 gives full 16, and a tail mask of 5 lanes at offset 16.
    const int full = len / 8 * 8;
    const __m256i tail = firstLanes8(len - full);
    __m256 m = _mm256_set1_ps(-3.4e38f);
    for (int j = 0; j < full; j += 8) m = _mm256_max_ps(m, _mm256_loadu_ps(s + j));
    if (full < len)
        m = _mm256_max_ps(m, _mm256_blendv_ps(m, _mm256_maskload_ps(s + full, tail), _mm256_castsi256_ps(tail)));
    const __m256 mx = _mm256_set1_ps(hmax8(m));
    __m256 sum = _mm256_setzero_ps();
    for (int j = 0; j < full; j += 8) {
        // Subtracting the row maximum makes every argument non-positive, as expNonPositive
        // requires. The largest term becomes exactly 1, so the sum is at least 1.
        const __m256 e = expNonPositive(_mm256_sub_ps(_mm256_loadu_ps(s + j), mx));
        _mm256_storeu_ps(s + j, e);
        sum = _mm256_add_ps(sum, e);
    }
    if (full < len) {
        // exp(0 - mx) of a masked-off lane is not zero, so the AND clears those lanes before they
        // reach the sum.
        const __m256 e = _mm256_and_ps(expNonPositive(_mm256_sub_ps(_mm256_maskload_ps(s + full, tail), mx)),
                                       _mm256_castsi256_ps(tail));
        _mm256_maskstore_ps(s + full, tail, e);
        sum = _mm256_add_ps(sum, e);
    }
    // One reciprocal, then a multiply per element, instead of a division per element.
    const __m256 inv = _mm256_set1_ps(1.0f / hsum8(sum));
    for (int j = 0; j < full; j += 8) _mm256_storeu_ps(s + j, _mm256_mul_ps(_mm256_loadu_ps(s + j), inv));
    if (full < len) _mm256_maskstore_ps(s + full, tail, _mm256_mul_ps(_mm256_maskload_ps(s + full, tail), inv));
}

// o[0, 8 C) = sum over j < len of p[j] * value row j from depth d0.
template <int C>
__attribute__((target("avx2,fma"))) void weightedValues(const float* values, size_t kvStride, const float* p, int len,
                                                        float* o) {
    // The C accumulators of eight columns each stay in registers across all len rows. Each row
    // adds p[j] times its first 8·C floats.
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
// Indexed by the number of 8-float chunks in a slice, so a 64-column slice uses weightedValues<8>
// and a 32-column one weightedValues<4>.
constexpr ValuesFn kValues[9] = {nullptr,           weightedValues<1>, weightedValues<2>,
                                 weightedValues<3>, weightedValues<4>, weightedValues<5>,
                                 weightedValues<6>, weightedValues<7>, weightedValues<8>};

} // namespace

__attribute__((target("avx2,fma"))) void attendGroupAvx2(const float* q, int group, const float* keys,
                                                         const float* values, size_t kvStride, int len, int hd,
                                                         float scale, float* out, float* scores) {
    // The score loop takes two 8-float chunks per step, and the value loop takes 32 columns per
    // pass. hd is therefore taken as a multiple of 32; for example, 128 gives 16 chunks and four
    // passes.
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
            // Two independent accumulators split the multiply-add chain in half. The first pair
            // starts from a plain product instead of zero.
            __m256 a = _mm256_mul_ps(_mm256_loadu_ps(qg), _mm256_loadu_ps(k));
            __m256 b = _mm256_mul_ps(_mm256_loadu_ps(qg + 8), _mm256_loadu_ps(k + 8));
            for (int c = 2; c < chunks; c += 2) {
                a = _mm256_fmadd_ps(_mm256_loadu_ps(qg + 8 * c), _mm256_loadu_ps(k + 8 * c), a);
                b = _mm256_fmadd_ps(_mm256_loadu_ps(qg + 8 * c + 8), _mm256_loadu_ps(k + 8 * c + 8), b);
            }
            // Scores are laid out as group rows of len entries each, and each head's row is later
            // softmaxed in place.
            scores[static_cast<size_t>(g) * len + j] = hsum8(_mm256_add_ps(a, b)) * scale;
        }
    }
    for (int g = 0; g < group; ++g) softmaxRow8(scores + static_cast<size_t>(g) * len, len);
    // Weighted values, 32 columns of two heads at a time in registers: each value row's piece
    // serves both heads.
    for (int g0 = 0; g0 < group; g0 += 2) {
        // With an odd group, the last head is paired with itself: pb aliases pa, and its b results
        // are computed but never stored.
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
                // Only the first 32-column pass prefetches, and that prefetch covers every chunk
                // of the row ahead.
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

__attribute__((target("avx2,fma"))) void attendQueriesAvx2(const float* q, size_t qStride, int nq, const float* keys,
                                                           const float* values, size_t kvStride, int len0, bool causal,
                                                           int hd, float scale, float* out, size_t outStride,
                                                           WorkerScratch& scratch) {
    // Under causal masking, query i sees len0 + i keys, so the last query sees len0 + nq - 1. For
    // example, lenMax 21 gives padded 24.
    const int lenMax = len0 + (causal ? nq - 1 : 0), padded = (lenMax + 7) / 8 * 8;
    float* const keysT = scratch.floats(ScratchSlot::keys, static_cast<size_t>(hd) * padded);
    float* const scores = scratch.floats(ScratchSlot::scores, static_cast<size_t>(4) * padded);
    // The keys are transposed to keysT[d·padded + j], so dimension d of eight consecutive keys
    // loads as one vector. Columns from lenMax to padded are zero, which lets the last 8-wide
    // block be read whole.
    for (int j = 0; j < padded; ++j) {
        const float* k = keys + static_cast<size_t>(j) * kvStride;
        for (int d = 0; d < hd; ++d) keysT[static_cast<size_t>(d) * padded + j] = j < lenMax ? k[d] : 0.0f;
    }
    // Four queries per block, so each loaded key vector feeds four multiply-adds. The four score
    // rows share the scratch and are reused by the next block.
    for (int i0 = 0; i0 < nq; i0 += 4) {
        const int qn = std::min(4, nq - i0);
        // Scores are computed up to the longest query's length. A shorter query's extra entries
        // are ignored, since its softmax and sum stop at li.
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
            // Example: len0 10, causal, query 3 gives li 13.
            const int li = len0 + (causal ? i0 + i : 0);
            float* si = scores + static_cast<size_t>(i) * padded;
            softmaxRow8(si, li);
            float* o = out + static_cast<size_t>(i0 + i) * outStride;
            // The output is written in slices of at most 64 columns: hd 96 takes one 64-column
            // call, then one of 32.
            for (int d0 = 0; d0 < hd; d0 += 64)
                kValues[std::min(8, (hd - d0) / 8)](values + d0, kvStride, si, li, o + d0);
        }
    }
}

} // namespace talvora::asr::detail
