// AVX2 + FMA matrix-vector kernels, compiled for that instruction set by function attribute and
// only called when the CPU reports it.
#include "asr/kernels/Kernels.h"

#include <cpuid.h>
#include <immintrin.h>

#include <cstring>

namespace talvora::asr::detail {

bool haveAvx2() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
}

bool haveAvxVnni() {
    static const bool have = [] {
        unsigned a = 0, b = 0, c = 0, d = 0;
        // CPUID leaf 7, subleaf 1: EAX bit 4 is AVX-VNNI (vpdpbusd on 256-bit registers).
        return haveAvx2() && __get_cpuid_count(7, 1, &a, &b, &c, &d) && (a & (1u << 4)) != 0;
    }();
    return have;
}

__attribute__((target("avx2,fma"))) void groupSumsAvx2(const float* x, int group, int groups, float* out) {
    for (int g = 0; g < groups; ++g) {
        const float* xg = x + static_cast<size_t>(g) * group;
        __m256 a = _mm256_loadu_ps(xg);
        for (int j = 8; j < group; j += 8) a = _mm256_add_ps(a, _mm256_loadu_ps(xg + j));
        __m128 lo = _mm_add_ps(_mm256_castps256_ps128(a), _mm256_extractf128_ps(a, 1));
        lo = _mm_add_ps(lo, _mm_movehl_ps(lo, lo));
        out[g] = _mm_cvtss_f32(_mm_add_ss(lo, _mm_shuffle_ps(lo, lo, 1)));
    }
}

__attribute__((target("avx2,fma"))) void deinterleaveAvx2(const float* x, int cols, float* out) {
    for (int b = 0; b < cols; b += 16) {
        const __m256 lo = _mm256_loadu_ps(x + b), hi = _mm256_loadu_ps(x + b + 8);
        // Per 128-bit lane: [lo0 lo2 hi0 hi2] and [lo1 lo3 hi1 hi3]; the lanes' quarters then
        // put in order.
        const __m256 even = _mm256_shuffle_ps(lo, hi, 0x88), odd = _mm256_shuffle_ps(lo, hi, 0xdd);
        _mm256_storeu_ps(out + b, _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(even), 0xd8)));
        _mm256_storeu_ps(out + b + 8, _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(odd), 0xd8)));
    }
}

namespace {
constexpr int kDigitMax = (1 << 21) - 1; // |v| <= this: the high digit fits a signed byte

// The low byte of each of v's eight 32-bit values, to at[0, 8).
__attribute__((target("avx2,fma"))) inline void storeLowBytes(int8_t* at, __m256i v) {
    // Bytes 0, 4, 8 and 12 of each 128-bit lane.
    const __m256i lowBytes = _mm256_setr_epi8(0, 4, 8, 12, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 0, 4, 8, 12,
                                              -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
    const __m256i packed = _mm256_shuffle_epi8(v, lowBytes);
    const uint32_t a = static_cast<uint32_t>(_mm256_extract_epi32(packed, 0));
    const uint32_t b = static_cast<uint32_t>(_mm256_extract_epi32(packed, 4));
    std::memcpy(at, &a, 4);
    std::memcpy(at + 4, &b, 4);
}
} // namespace

// The digits of PreparedVector, as prepareDigitsAvx512 writes them.
__attribute__((target("avx2,fma"))) bool prepareDigitsAvx2(PreparedVector& p) {
    const int blocks = p.cols / kDigitBlock;
    p.digits.resize(static_cast<size_t>(blocks) * 3 * kDigitBlock);
    p.digitSteps.resize(static_cast<size_t>(blocks));
    const __m256 absMask = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
    const __m256i lim = _mm256_set1_epi32(kDigitMax), low7 = _mm256_set1_epi32(127);
    for (int b = 0; b < blocks; ++b) {
        const float* x = p.x + static_cast<size_t>(b) * kDigitBlock;
        __m256 v[8];
        __m256 m = _mm256_setzero_ps();
        __m256 ordered = _mm256_castsi256_ps(_mm256_set1_epi32(-1));
        for (int i = 0; i < 8; ++i) {
            v[i] = _mm256_loadu_ps(x + 8 * i);
            ordered = _mm256_and_ps(ordered, _mm256_cmp_ps(v[i], v[i], _CMP_ORD_Q));
            m = _mm256_max_ps(m, _mm256_and_ps(v[i], absMask));
        }
        __m128 h = _mm_max_ps(_mm256_castps256_ps128(m), _mm256_extractf128_ps(m, 1));
        h = _mm_max_ps(h, _mm_movehl_ps(h, h));
        const float mx = _mm_cvtss_f32(_mm_max_ss(h, _mm_shuffle_ps(h, h, 1)));
        if (_mm256_movemask_ps(ordered) != 0xff || !(mx <= 3.4e38f)) {
            p.digits.clear();
            p.digitSteps.clear();
            return false;
        }
        const float step = mx > 0 ? mx / kDigitMax : 1.0f;
        p.digitSteps[b] = step;
        const __m256 inv = _mm256_set1_ps(mx > 0 ? kDigitMax / mx : 0.0f);
        int8_t* d = p.digits.data() + static_cast<size_t>(b) * 3 * kDigitBlock;
        for (int i = 0; i < 8; ++i) {
            __m256i q = _mm256_cvtps_epi32(_mm256_mul_ps(v[i], inv));
            q = _mm256_max_epi32(_mm256_min_epi32(q, lim), _mm256_sub_epi32(_mm256_setzero_si256(), lim));
            storeLowBytes(d + 8 * i, _mm256_srai_epi32(q, 14));
            storeLowBytes(d + kDigitBlock + 8 * i, _mm256_and_si256(_mm256_srai_epi32(q, 7), low7));
            storeLowBytes(d + 2 * kDigitBlock + 8 * i, _mm256_and_si256(q, low7));
        }
    }
    return true;
}

namespace {

__attribute__((target("avx2,fma"))) inline float hsum(__m256 v) {
    __m128 lo = _mm256_castps256_ps128(v), hi = _mm256_extractf128_ps(v, 1);
    lo = _mm_add_ps(lo, hi);
    lo = _mm_add_ps(lo, _mm_movehl_ps(lo, lo));
    lo = _mm_add_ss(lo, _mm_shuffle_ps(lo, lo, 1));
    return _mm_cvtss_f32(lo);
}

__attribute__((target("avx2,fma"))) inline __m256 load8Bf16(const uint8_t* p) {
    __m128i h = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    return _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_cvtepu16_epi32(h), 16));
}

__attribute__((target("avx2,fma"))) inline __m256 scalesOf(float s) { return _mm256_set1_ps(s); }

__attribute__((target("avx2,fma"))) float rowQ8(const LinearWeight& w, int r, const PreparedVector& px) {
    const uint8_t* row = w.rowData(r);
    const int group = w.groupSize(), groups = w.groupsPerRow();
    const uint8_t* sc = w.scalesData() + static_cast<size_t>(r) * groups * 2;
    const uint8_t* bi = w.biasesData() + static_cast<size_t>(r) * groups * 2;
    __m256 total = _mm256_setzero_ps();
    float biasPart = 0;
    for (int g = 0; g < groups; ++g) {
        const uint8_t* q = row + g * group;
        const float* x = px.x + g * group;
        __m256 a0 = _mm256_setzero_ps(), a1 = _mm256_setzero_ps();
        for (int j = 0; j < group; j += 16) {
            __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q + j));
            __m256 q0 = _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(b));
            __m256 q1 = _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(_mm_srli_si128(b, 8)));
            a0 = _mm256_fmadd_ps(q0, _mm256_loadu_ps(x + j), a0);
            a1 = _mm256_fmadd_ps(q1, _mm256_loadu_ps(x + j + 8), a1);
        }
        total = _mm256_fmadd_ps(_mm256_add_ps(a0, a1), scalesOf(loadBf16(sc, g)), total);
        biasPart += loadBf16(bi, g) * px.groupSums[g];
    }
    return hsum(total) + biasPart;
}

__attribute__((target("avx2,fma"))) float rowQ4(const LinearWeight& w, int r, const PreparedVector& px) {
    const uint8_t* row = w.rowData(r);
    const int group = w.groupSize(), groups = w.groupsPerRow();
    const uint8_t* sc = w.scalesData() + static_cast<size_t>(r) * groups * 2;
    const uint8_t* bi = w.biasesData() + static_cast<size_t>(r) * groups * 2;
    const __m256i mask = _mm256_set1_epi32(15);
    __m256 total = _mm256_setzero_ps();
    float biasPart = 0;
    for (int g = 0; g < groups; ++g) {
        const uint8_t* q = row + g * group / 2;
        const float* x = px.deinterleaved.data() + g * group;
        __m256 a0 = _mm256_setzero_ps(), a1 = _mm256_setzero_ps();
        for (int j = 0; j < group; j += 16) {
            __m256i b = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(q + j / 2)));
            __m256 lo = _mm256_cvtepi32_ps(_mm256_and_si256(b, mask));
            __m256 hi = _mm256_cvtepi32_ps(_mm256_srli_epi32(b, 4));
            a0 = _mm256_fmadd_ps(lo, _mm256_loadu_ps(x + j), a0);
            a1 = _mm256_fmadd_ps(hi, _mm256_loadu_ps(x + j + 8), a1);
        }
        total = _mm256_fmadd_ps(_mm256_add_ps(a0, a1), scalesOf(loadBf16(sc, g)), total);
        biasPart += loadBf16(bi, g) * px.groupSums[g];
    }
    return hsum(total) + biasPart;
}

__attribute__((target("avx2,fma"))) float rowBf16(const LinearWeight& w, int r, const float* x) {
    const uint8_t* row = w.rowData(r);
    const int cols = w.cols();
    __m256 a0 = _mm256_setzero_ps(), a1 = _mm256_setzero_ps();
    int c = 0;
    for (; c + 16 <= cols; c += 16) {
        a0 = _mm256_fmadd_ps(load8Bf16(row + 2 * c), _mm256_loadu_ps(x + c), a0);
        a1 = _mm256_fmadd_ps(load8Bf16(row + 2 * c + 16), _mm256_loadu_ps(x + c + 8), a1);
    }
    float acc = hsum(_mm256_add_ps(a0, a1));
    for (; c < cols; ++c) acc += loadBf16(row, c) * x[c];
    return acc;
}

// The most groups a row of the four-row kernels takes (their scales are widened once per call).
constexpr int kMaxRowGroups = 512;

// bias[g] * groupSums[g] summed over a row's groups, as a vector (8 groups a step).
__attribute__((target("avx2,fma"))) inline __m256 biasLanes(const uint8_t* bi, const float* groupSums, int groups) {
    __m256 acc = _mm256_setzero_ps();
    int g = 0;
    for (; g + 8 <= groups; g += 8) acc = _mm256_fmadd_ps(load8Bf16(bi + 2 * g), _mm256_loadu_ps(groupSums + g), acc);
    float rest = 0;
    for (; g < groups; ++g) rest += loadBf16(bi, g) * groupSums[g];
    return _mm256_add_ps(acc, _mm256_setr_ps(rest, 0, 0, 0, 0, 0, 0, 0));
}

// A row's bf16 group scales as floats.
__attribute__((target("avx2,fma"))) inline void widenScales(const uint8_t* sc, int groups, float* out) {
    int g = 0;
    for (; g + 8 <= groups; g += 8) _mm256_storeu_ps(out + g, load8Bf16(sc + 2 * g));
    for (; g < groups; ++g) out[g] = loadBf16(sc, g);
}

// How far ahead the float kernels fetch, in rows of the weight: the same place that many rows on
// is the next call's (a pass hands each thread contiguous rows).
constexpr int kFetchRowsAhead = 16;

// Four rows at once: independent accumulator chains hide the FMA latency, and each x load
// serves four rows.
__attribute__((target("avx2,fma"))) void rowsQ8x4(const LinearWeight& w, int r, const PreparedVector& px, float* out) {
    const int group = w.groupSize(), groups = w.groupsPerRow();
    const uint8_t* row[4];
    const uint8_t* sc[4];
    const uint8_t* bi[4];
#pragma GCC unroll 4
    for (int i = 0; i < 4; ++i) {
        row[i] = w.rowData(r + i);
        sc[i] = w.scalesData() + static_cast<size_t>(r + i) * groups * 2;
        bi[i] = w.biasesData() + static_cast<size_t>(r + i) * groups * 2;
    }
    __m256 total[4] = {_mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps()};
    float biasPart[4] = {0, 0, 0, 0};
    // Prefetch distance: the same place 16 rows further on (past the end only within the mapping
    // or harmlessly: prefetches never fault).
    const size_t ahead = w.rowBytes() * 16;
    for (int g = 0; g < groups; ++g) {
        const float* x = px.x + g * group;
        __m256 acc[4] = {_mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps()};
        // Weights come from 4 KiB page-cache pages, where the hardware prefetcher stops at
        // every page: fetch the next rows' codes ourselves.
#pragma GCC unroll 4
        for (int i = 0; i < 4; ++i)
            for (int off = 0; off < group; off += 64)
                _mm_prefetch(reinterpret_cast<const char*>(row[i] + ahead + g * group + off), _MM_HINT_T0);
        for (int j = 0; j < group; j += 8) {
            const __m256 xv = _mm256_loadu_ps(x + j);
#pragma GCC unroll 4
            for (int i = 0; i < 4; ++i) {
                __m128i b = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(row[i] + g * group + j));
                acc[i] = _mm256_fmadd_ps(_mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(b)), xv, acc[i]);
            }
        }
        const float xs = px.groupSums[g];
#pragma GCC unroll 4
        for (int i = 0; i < 4; ++i) {
            total[i] = _mm256_fmadd_ps(acc[i], _mm256_set1_ps(loadBf16(sc[i], g)), total[i]);
            biasPart[i] += loadBf16(bi[i], g) * xs;
        }
    }
#pragma GCC unroll 4
    for (int i = 0; i < 4; ++i) out[i] = hsum(total[i]) + biasPart[i];
}

// Four rows of 4-bit codes at once, as rowsQ8x4: 16 codes (8 bytes) a load, the low nibbles (even
// inputs) and the high ones (odd inputs) against the input's deinterleaved copy.
__attribute__((target("avx2,fma"))) void rowsQ4x4(const LinearWeight& w, int r, const PreparedVector& px, float* out) {
    const int group = w.groupSize(), groups = w.groupsPerRow();
    const size_t rowBytes = w.rowBytes(), pairBytes = static_cast<size_t>(groups) * 2;
    const uint8_t* const row = w.rowData(r);
    const __m256i mask = _mm256_set1_epi32(15);
    alignas(32) float scales[4][kMaxRowGroups];
#pragma GCC unroll 4
    for (int i = 0; i < 4; ++i)
        widenScales(w.scalesData() + (static_cast<size_t>(r) + i) * pairBytes, groups, scales[i]);
    __m256 total[4] = {_mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps()};
    const size_t ahead = rowBytes * kFetchRowsAhead;
    for (int g = 0; g < groups; ++g) {
        const size_t at = static_cast<size_t>(g) * group / 2;
        const float* x = px.deinterleaved.data() + static_cast<size_t>(g) * group;
#pragma GCC unroll 4
        for (int i = 0; i < 4; ++i)
            for (int off = 0; off < group / 2; off += 64)
                _mm_prefetch(reinterpret_cast<const char*>(row + i * rowBytes + ahead + at + off), _MM_HINT_T0);
        __m256 acc[4] = {_mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps()};
        for (int j = 0; j < group; j += 16) {
            const __m256 xe = _mm256_loadu_ps(x + j), xo = _mm256_loadu_ps(x + j + 8);
#pragma GCC unroll 4
            for (int i = 0; i < 4; ++i) {
                const __m256i c = _mm256_cvtepu8_epi32(
                    _mm_loadl_epi64(reinterpret_cast<const __m128i*>(row + i * rowBytes + at + j / 2)));
                acc[i] = _mm256_fmadd_ps(_mm256_cvtepi32_ps(_mm256_and_si256(c, mask)), xe, acc[i]);
                acc[i] = _mm256_fmadd_ps(_mm256_cvtepi32_ps(_mm256_srli_epi32(c, 4)), xo, acc[i]);
            }
        }
#pragma GCC unroll 4
        for (int i = 0; i < 4; ++i) total[i] = _mm256_fmadd_ps(acc[i], _mm256_broadcast_ss(&scales[i][g]), total[i]);
    }
#pragma GCC unroll 4
    for (int i = 0; i < 4; ++i)
        out[i] = hsum(_mm256_add_ps(total[i], biasLanes(w.biasesData() + (static_cast<size_t>(r) + i) * pairBytes,
                                                        px.groupSums.data(), groups)));
}

// Four bf16 rows at once: each input load serves four rows, each value widened by a shift.
__attribute__((target("avx2,fma"))) void rowsBf16x4(const LinearWeight& w, int r, const float* x, float* out) {
    const int cols = w.cols();
    const size_t rowBytes = w.rowBytes(), ahead = rowBytes * kFetchRowsAhead;
    const uint8_t* const row = w.rowData(r);
    __m256 a[4], b[4];
#pragma GCC unroll 4
    for (int i = 0; i < 4; ++i) a[i] = b[i] = _mm256_setzero_ps();
    int c = 0;
    for (; c + 16 <= cols; c += 16) {
        const __m256 x0 = _mm256_loadu_ps(x + c), x1 = _mm256_loadu_ps(x + c + 8);
        if (c % 32 == 0)
#pragma GCC unroll 4
            for (int i = 0; i < 4; ++i)
                _mm_prefetch(reinterpret_cast<const char*>(row + i * rowBytes + ahead + 2 * c), _MM_HINT_T0);
#pragma GCC unroll 4
        for (int i = 0; i < 4; ++i) {
            const uint8_t* p = row + i * rowBytes + 2 * c;
            a[i] = _mm256_fmadd_ps(load8Bf16(p), x0, a[i]);
            b[i] = _mm256_fmadd_ps(load8Bf16(p + 16), x1, b[i]);
        }
    }
#pragma GCC unroll 4
    for (int i = 0; i < 4; ++i) {
        float acc = hsum(_mm256_add_ps(a[i], b[i]));
        for (int k = c; k < cols; ++k) acc += loadBf16(row + i * rowBytes, k) * x[k];
        out[i] = acc;
    }
}

// How far ahead the integer kernel fetches into the level-2 cache, and how many blocks of a row
// it keeps in flight (as the AVX-512 integer kernel: rows walked one at a time in memory order,
// one sequential stream that the hardware prefetcher follows too).
constexpr size_t kRowFetchAhead = 32 * 1024;
constexpr int kBlocksInFlight = 4;
// The most blocks of 64 a row of the integer kernel takes (rows up to 16,384 inputs wide).
constexpr int kMaxRowBlocks = 256;

// Block b of a row of 8-bit (Bits 8) or 4-bit (Bits 4) codes on the integer digits of x, into sum,
// with AVX-VNNI's 256-bit vpdpbusd: per half of the block, ((c.d0) * 128 + c.d1) * 128 + c.d2
// exactly in int32 (at most 4 * 255 * 2^21 a lane for 8-bit codes, so the two halves are
// converted apart; 4-bit codes are small enough for one sum), then a float multiply-add by the
// block's scale * step. The 32 bytes of a block of 4-bit codes hold the even inputs' codes in
// their low nibbles, the odd ones' in the high: against PreparedVector::digitsEvenOdd.
// Half `half` of digit `k` of a block's digits.
__attribute__((target("avx2"))) inline __m256i loadDigits(const int8_t* d, int k, int half) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(d + k * kDigitBlock + half * 32));
}

template <int Bits>
__attribute__((target("avx2,fma,avxvnni"))) inline void addBlockAvxVnni(const uint8_t* row, const uint8_t* fetchEnd,
                                                                        const int8_t* digits, float scaledStep, int b,
                                                                        __m256& sum) {
    constexpr size_t blockBytes = kDigitBlock * Bits / 8;
    const size_t at = static_cast<size_t>(b) * blockBytes;
    const uint8_t* ahead = row + kRowFetchAhead + at;
    if ((Bits == 8 || b % 2 == 0) && ahead < fetchEnd) _mm_prefetch(reinterpret_cast<const char*>(ahead), _MM_HINT_T1);
    const int8_t* d = digits + 3 * static_cast<size_t>(b) * kDigitBlock;
    const __m256 step = _mm256_set1_ps(scaledStep);
    if constexpr (Bits == 8) {
        const __m256i c0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + at));
        const __m256i c1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + at + 32));
        __m256i a0 = _mm256_dpbusd_avx_epi32(_mm256_setzero_si256(), c0, loadDigits(d, 0, 0));
        __m256i a1 = _mm256_dpbusd_avx_epi32(_mm256_setzero_si256(), c1, loadDigits(d, 0, 1));
        a0 = _mm256_dpbusd_avx_epi32(_mm256_slli_epi32(a0, 7), c0, loadDigits(d, 1, 0));
        a1 = _mm256_dpbusd_avx_epi32(_mm256_slli_epi32(a1, 7), c1, loadDigits(d, 1, 1));
        a0 = _mm256_dpbusd_avx_epi32(_mm256_slli_epi32(a0, 7), c0, loadDigits(d, 2, 0));
        a1 = _mm256_dpbusd_avx_epi32(_mm256_slli_epi32(a1, 7), c1, loadDigits(d, 2, 1));
        sum = _mm256_fmadd_ps(_mm256_add_ps(_mm256_cvtepi32_ps(a0), _mm256_cvtepi32_ps(a1)), step, sum);
    } else {
        const __m256i low4 = _mm256_set1_epi8(0x0f);
        const __m256i packed = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + at));
        const __m256i even = _mm256_and_si256(packed, low4);
        const __m256i odd = _mm256_and_si256(_mm256_srli_epi16(packed, 4), low4);
        __m256i a = _mm256_dpbusd_avx_epi32(_mm256_setzero_si256(), even, loadDigits(d, 0, 0));
        a = _mm256_dpbusd_avx_epi32(a, odd, loadDigits(d, 0, 1));
        a = _mm256_dpbusd_avx_epi32(_mm256_slli_epi32(a, 7), even, loadDigits(d, 1, 0));
        a = _mm256_dpbusd_avx_epi32(a, odd, loadDigits(d, 1, 1));
        a = _mm256_dpbusd_avx_epi32(_mm256_slli_epi32(a, 7), even, loadDigits(d, 2, 0));
        a = _mm256_dpbusd_avx_epi32(a, odd, loadDigits(d, 2, 1));
        sum = _mm256_fmadd_ps(_mm256_cvtepi32_ps(a), step, sum);
    }
}

// Rows [r0, r1) of 8-bit (Bits 8) or 4-bit (Bits 4) codes on the integer digits of x (groups a
// multiple of 64), each plus the weight's bias where it has one; what every row shares is
// worked out once for the caller's rows.
template <int Bits>
__attribute__((target("avx2,fma,avxvnni"))) void rowsAvxVnni(const LinearWeight& w, const PreparedVector& px, float* y,
                                                             int r0, int r1) {
    const int groups = w.groupsPerRow(), blocks = w.cols() / kDigitBlock, perGroup = w.groupSize() / kDigitBlock;
    const size_t rowBytes = w.rowBytes(), pairBytes = static_cast<size_t>(groups) * 2;
    const int8_t* const digits = Bits == 8 ? px.digits.data() : px.digitsEvenOdd.data();
    const float* const steps = px.digitSteps.data();
    const float* const groupSums = px.groupSums.data();
    const float* const bias = w.hasBias() ? w.bias() : nullptr;
    const uint8_t* const fetchEnd = w.rowData(w.rows());
    const uint8_t* row = w.rowData(r0);
    const uint8_t* sc = w.scalesData() + static_cast<size_t>(r0) * pairBytes;
    const uint8_t* bi = w.biasesData() + static_cast<size_t>(r0) * pairBytes;
    alignas(32) float scaled[kMaxRowBlocks];
    for (int r = r0; r < r1; ++r, row += rowBytes, sc += pairBytes, bi += pairBytes) {
        __m256 total[kBlocksInFlight];
        total[0] = biasLanes(bi, groupSums, groups);
#pragma GCC unroll 4
        for (int u = 1; u < kBlocksInFlight; ++u) total[u] = _mm256_setzero_ps();
        // scaled[b] = the scale of block b's group * the step of block b.
        if (perGroup == 1) {
            int b = 0;
            for (; b + 8 <= blocks; b += 8)
                _mm256_store_ps(scaled + b, _mm256_mul_ps(load8Bf16(sc + 2 * b), _mm256_loadu_ps(steps + b)));
            for (; b < blocks; ++b) scaled[b] = loadBf16(sc, b) * steps[b];
        } else {
            for (int b = 0; b < blocks; ++b) scaled[b] = loadBf16(sc, static_cast<size_t>(b / perGroup)) * steps[b];
        }
        int b = 0;
        for (; b + kBlocksInFlight <= blocks; b += kBlocksInFlight) {
#pragma GCC unroll 4
            for (int u = 0; u < kBlocksInFlight; ++u)
                addBlockAvxVnni<Bits>(row, fetchEnd, digits, scaled[b + u], b + u, total[u]);
        }
        for (int u = 0; b < blocks; ++b, ++u) addBlockAvxVnni<Bits>(row, fetchEnd, digits, scaled[b], b, total[u]);
        const __m256 sum = _mm256_add_ps(_mm256_add_ps(total[0], total[1]), _mm256_add_ps(total[2], total[3]));
        y[r] = hsum(sum) + (bias ? bias[r] : 0.0f);
    }
}

} // namespace

__attribute__((target("avx2,fma"))) bool dequantizeRowsAvx2(const LinearWeight& w, int r0, int r1, float* out) {
    const size_t cols = static_cast<size_t>(w.cols());
    if (w.kind() == LinearWeight::Kind::bf16) {
        if (cols % 8 != 0) return false;
        for (int r = r0; r < r1; ++r) {
            const uint8_t* row = w.rowData(r);
            float* o = out + static_cast<size_t>(r - r0) * cols;
            for (size_t c = 0; c < cols; c += 8) _mm256_storeu_ps(o + c, load8Bf16(row + 2 * c));
        }
        return true;
    }
    if (w.kind() != LinearWeight::Kind::quantized || w.groupSize() % 16 != 0 || (w.bits() != 8 && w.bits() != 4))
        return false;
    const int group = w.groupSize(), groups = w.groupsPerRow();
    const __m256i mask = _mm256_set1_epi32(15);
    for (int r = r0; r < r1; ++r) {
        const uint8_t* row = w.rowData(r);
        float* o = out + static_cast<size_t>(r - r0) * cols;
        for (int g = 0; g < groups; ++g) {
            const __m256 s = _mm256_set1_ps(w.scale(r, g)), b = _mm256_set1_ps(w.groupBias(r, g));
            float* og = o + static_cast<size_t>(g) * group;
            if (w.bits() == 8) {
                const uint8_t* q = row + g * group;
                for (int j = 0; j < group; j += 8) {
                    __m256 v = _mm256_cvtepi32_ps(
                        _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(q + j))));
                    _mm256_storeu_ps(og + j, _mm256_fmadd_ps(v, s, b));
                }
            } else {
                const uint8_t* q = row + g * group / 2;
                for (int j = 0; j < group; j += 16) {
                    __m256i bytes = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(q + j / 2)));
                    __m256 lo = _mm256_fmadd_ps(_mm256_cvtepi32_ps(_mm256_and_si256(bytes, mask)), s, b);
                    __m256 hi = _mm256_fmadd_ps(_mm256_cvtepi32_ps(_mm256_srli_epi32(bytes, 4)), s, b);
                    // Interleave: element 2k from lo[k], 2k + 1 from hi[k].
                    __m256 a = _mm256_unpacklo_ps(lo, hi), c = _mm256_unpackhi_ps(lo, hi);
                    _mm256_storeu_ps(og + j, _mm256_permute2f128_ps(a, c, 0x20));
                    _mm256_storeu_ps(og + j + 8, _mm256_permute2f128_ps(a, c, 0x31));
                }
            }
        }
    }
    return true;
}

__attribute__((target("avx2,fma"))) void matvecRowsAvx2(const LinearWeight& w, const PreparedVector& px, float* y,
                                                        int r0, int r1) {
    const bool q = w.kind() == LinearWeight::Kind::quantized;
    const bool fitsGroups = q && w.groupsPerRow() <= kMaxRowGroups;
    const bool fast8 = q && w.bits() == 8 && w.groupSize() % 16 == 0 && fitsGroups;
    const bool fast4 = q && w.bits() == 4 && w.groupSize() % 16 == 0 && !px.deinterleaved.empty() && fitsGroups;
    const bool fastBf = w.kind() == LinearWeight::Kind::bf16;
    if (!fast8 && !fast4 && !fastBf) {
        matvecRowsGeneric(w, px, y, r0, r1);
        return;
    }
    // The integer digits are there only where the CPU has AVX-VNNI and this family may use it.
    const bool integer =
        q && w.groupSize() % kDigitBlock == 0 && w.cols() <= kMaxRowBlocks * kDigitBlock && haveAvxVnni();
    if (integer && w.bits() == 8 && !px.digits.empty()) {
        rowsAvxVnni<8>(w, px, y, r0, r1);
        return;
    }
    if (integer && w.bits() == 4 && !px.digitsEvenOdd.empty()) {
        rowsAvxVnni<4>(w, px, y, r0, r1);
        return;
    }
    const float* bias = w.hasBias() ? w.bias() : nullptr;
    int r = r0;
    float four[4];
    for (; r + 4 <= r1; r += 4) {
        if (fast8)
            rowsQ8x4(w, r, px, four);
        else if (fast4)
            rowsQ4x4(w, r, px, four);
        else
            rowsBf16x4(w, r, px.x, four);
#pragma GCC unroll 4
        for (int i = 0; i < 4; ++i) y[r + i] = four[i] + (bias ? bias[r + i] : 0.0f);
    }
    for (; r < r1; ++r) {
        float v = fast8 ? rowQ8(w, r, px) : fast4 ? rowQ4(w, r, px) : rowBf16(w, r, px.x);
        y[r] = v + (bias ? bias[r] : 0.0f);
    }
}

} // namespace talvora::asr::detail
