// AVX-512 kernels: the matrix-vector product for 8-bit codes (the common decoding case) and, with
// VNNI, 4-bit codes, and the attention of a group of query heads over cached keys and values,
// compiled for that instruction set by function attribute and only called when the CPU reports
// it. Other weight forms use the AVX2 kernels.
//
// With VNNI the product runs on integers: x is written once per input as 22-bit integers per
// block of 64 (three signed base-128 digits, see PreparedVector), and each 64 codes of a row take
// three vpdpbusd instead of widening every code to float. The rounding of x to 22 bits
// (2^-22 of the block's largest value) stays near float32's own.
#include "asr/kernels/Kernels.h"

#include "asr/Scratch.h"

#include "asr/kernels/DotBytesAvx512.h"
#include "asr/kernels/TransposeAvx512.h"

#include <immintrin.h>

#include <algorithm>
#include <cstdint>
#include <vector>

// GCC 12 warns of the undefined upper lanes inside its own masked-load intrinsics.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"

namespace talvora::asr::detail {

bool haveAvx512() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
           __builtin_cpu_supports("avx512vl") && haveAvx2();
}

bool haveAvx512Vnni() {
    static const bool have = [] {
        __builtin_cpu_init();
        return haveAvx512() && __builtin_cpu_supports("avx512vnni");
    }();
    return have;
}

namespace {
constexpr int kDigitMax = (1 << 21) - 1; // |v| <= this: the high digit fits a signed byte
} // namespace

__attribute__((target("avx512f"))) void groupSumsAvx512(const float* x, int group, int groups, float* out) {
    for (int g = 0; g < groups; ++g) {
        const float* xg = x + static_cast<size_t>(g) * group;
        __m512 a = _mm512_loadu_ps(xg);
        for (int j = 16; j < group; j += 16) a = _mm512_add_ps(a, _mm512_loadu_ps(xg + j));
        out[g] = _mm512_reduce_add_ps(a);
    }
}

__attribute__((target("avx512f,avx512bw,avx512vl"))) bool prepareDigitsAvx512(PreparedVector& p) {
    const int blocks = p.cols / kDigitBlock;
    p.digits.resize(static_cast<size_t>(blocks) * 3 * kDigitBlock);
    p.digitSteps.resize(static_cast<size_t>(blocks));
    for (int b = 0; b < blocks; ++b) {
        const float* x = p.x + static_cast<size_t>(b) * kDigitBlock;
        __m512 v[4];
        __m512 m = _mm512_setzero_ps();
        __mmask16 ordered = 0xffff;
        for (int i = 0; i < 4; ++i) {
            v[i] = _mm512_loadu_ps(x + 16 * i);
            ordered &= _mm512_cmp_ps_mask(v[i], v[i], _CMP_ORD_Q);
            m = _mm512_max_ps(m, _mm512_abs_ps(v[i]));
        }
        const float mx = _mm512_reduce_max_ps(m);
        if (ordered != 0xffff || !(mx <= 3.4e38f)) {
            p.digits.clear();
            p.digitSteps.clear();
            return false;
        }
        const float step = mx > 0 ? mx / kDigitMax : 1.0f;
        p.digitSteps[b] = step;
        const __m512 inv = _mm512_set1_ps(mx > 0 ? kDigitMax / mx : 0.0f);
        const __m512i lim = _mm512_set1_epi32(kDigitMax), low7 = _mm512_set1_epi32(127);
        int8_t* d = p.digits.data() + static_cast<size_t>(b) * 3 * kDigitBlock;
        for (int i = 0; i < 4; ++i) {
            __m512i q = _mm512_cvtps_epi32(_mm512_mul_ps(v[i], inv));
            q = _mm512_max_epi32(_mm512_min_epi32(q, lim), _mm512_sub_epi32(_mm512_setzero_si512(), lim));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 16 * i), _mm512_cvtepi32_epi8(_mm512_srai_epi32(q, 14)));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(d + kDigitBlock + 16 * i),
                             _mm512_cvtepi32_epi8(_mm512_and_si512(_mm512_srai_epi32(q, 7), low7)));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 2 * kDigitBlock + 16 * i),
                             _mm512_cvtepi32_epi8(_mm512_and_si512(q, low7)));
        }
    }
    return true;
}

void evenOddDigits(PreparedVector& p) {
    p.digitsEvenOdd.resize(p.digits.size());
    for (size_t v = 0; v < p.digits.size(); v += kDigitBlock)
        for (int k = 0; k < kDigitBlock / 2; ++k) {
            p.digitsEvenOdd[v + k] = p.digits[v + 2 * k];
            p.digitsEvenOdd[v + kDigitBlock / 2 + k] = p.digits[v + 2 * k + 1];
        }
}

namespace {

// A mask of the first `count` of 16 lanes (all of them for 16 or more).
inline __mmask16 firstLanes(int count) {
    return count >= 16 ? static_cast<__mmask16>(0xffff) : static_cast<__mmask16>((1u << count) - 1);
}

// The first `count` (up to 16) bf16 values at p widened to fp32 lanes, the lanes past them zero.
__attribute__((target("avx512f,avx512bw,avx512vl"))) inline __m512 bf16Lanes(const uint8_t* p, int count) {
    return _mm512_castsi512_ps(
        _mm512_slli_epi32(_mm512_cvtepu16_epi32(_mm256_maskz_loadu_epi16(firstLanes(count), p)), 16));
}

// acc plus bias[g] * groupSums[g] over the groups, the bf16 biases of one row (16 groups a step, a
// group to a lane).
__attribute__((target("avx512f,avx512bw,avx512vl"))) inline __m512
addBiasLanes(const uint8_t* bi, const float* groupSums, int groups, __m512 acc) {
    for (int g = 0; g < groups; g += 16)
        acc = _mm512_fmadd_ps(bf16Lanes(bi + 2 * g, groups - g),
                              _mm512_maskz_loadu_ps(firstLanes(groups - g), groupSums + g), acc);
    return acc;
}

// Sum over the groups of bias[g] * groupSums[g].
__attribute__((target("avx512f,avx512bw,avx512vl"))) inline float biasDot(const uint8_t* bi, const float* groupSums,
                                                                          int groups) {
    return _mm512_reduce_add_ps(addBiasLanes(bi, groupSums, groups, _mm512_setzero_ps()));
}

// A bf16 value broadcast to every lane straight from memory.
__attribute__((target("avx512f,avx512bw"))) inline __m512 broadcastBf16(const uint8_t* p) {
    return _mm512_castsi512_ps(_mm512_slli_epi32(_mm512_set1_epi32(loadU16(p)), 16));
}

__attribute__((target("avx512f,avx512bw,avx512vl,avx2,fma"))) void rowsQ8x4(const LinearWeight& w, int r,
                                                                            const PreparedVector& px, float* out) {
    const int group = w.groupSize(), groups = w.groupsPerRow();
    const size_t ahead = w.rowBytes() * 16;
    const uint8_t* row[4];
    const uint8_t* sc[4];
    const uint8_t* bi[4];
#pragma GCC unroll 4
    for (int i = 0; i < 4; ++i) {
        row[i] = w.rowData(r + i);
        sc[i] = w.scalesData() + static_cast<size_t>(r + i) * groups * 2;
        bi[i] = w.biasesData() + static_cast<size_t>(r + i) * groups * 2;
    }
    __m512 total[4] = {_mm512_setzero_ps(), _mm512_setzero_ps(), _mm512_setzero_ps(), _mm512_setzero_ps()};
    for (int g = 0; g < groups; ++g) {
        const float* x = px.x + g * group;
#pragma GCC unroll 4
        for (int i = 0; i < 4; ++i)
            for (int off = 0; off < group; off += 64)
                _mm_prefetch(reinterpret_cast<const char*>(row[i] + ahead + g * group + off), _MM_HINT_T0);
        __m512 acc[4] = {_mm512_setzero_ps(), _mm512_setzero_ps(), _mm512_setzero_ps(), _mm512_setzero_ps()};
        for (int j = 0; j < group; j += 16) {
            const __m512 xv = _mm512_loadu_ps(x + j);
#pragma GCC unroll 4
            for (int i = 0; i < 4; ++i) {
                __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row[i] + g * group + j));
                acc[i] = _mm512_fmadd_ps(_mm512_cvtepi32_ps(_mm512_cvtepu8_epi32(b)), xv, acc[i]);
            }
        }
#pragma GCC unroll 4
        for (int i = 0; i < 4; ++i) total[i] = _mm512_fmadd_ps(acc[i], broadcastBf16(sc[i] + 2 * g), total[i]);
    }
    // The biases' part, sum of bias * (sum of x over the group), a vector over the groups.
#pragma GCC unroll 4
    for (int i = 0; i < 4; ++i) out[i] = _mm512_reduce_add_ps(total[i]) + biasDot(bi[i], px.groupSums.data(), groups);
}

// How far ahead the integer kernel fetches into the level-2 cache: far enough that the read is
// under way long before its line is used, near enough (32 KiB of a 2 MiB level 2) that it is still
// there. Rows are walked in memory order, one at a time, so what the thread reads is one sequential
// stream, which the hardware prefetcher follows too; eight rows at once were eight streams 1 KiB
// apart inside the same pages and streamed from memory 10-15% slower. The fetches run on past the
// caller's rows up to the weight's end: a decoding pass hands each thread its share in a few
// pieces, so the rows after a piece are mostly the same thread's next one (and the front of the
// next share, which its own thread fetches ahead, comes from a cache either way).
constexpr size_t kRowFetchAhead = 32 * 1024;
// Blocks of a row in flight at once, each with its own accumulator, so that the three dependent
// vpdpbusd of one block overlap those of the next.
constexpr int kBlocksInFlight = 4;

// The most blocks of 64 a row of the integer kernel takes (rows up to 16,384 inputs wide).
constexpr int kMaxRowBlocks = 256;

// Block b of a row of 8-bit (Bits 8) or 4-bit (Bits 4) codes on the integer digits of x, into sum:
// acc = ((c.d0) * 128 + c.d1) * 128 + c.d2 exactly in int32 (at most 4 * 255 * 2^21 per lane),
// then one float multiply-add by the block's scale * step. A block of 4-bit codes is 32 bytes, the
// even columns' codes in the low nibbles: they become the 64 bytes [even | odd], the order of
// PreparedVector::digitsEvenOdd.
template <int Bits>
__attribute__((target("avx512f,avx512bw,avx512vl,avx512vnni,avx2,fma"))) inline void
addBlockVnni(const uint8_t* row, const uint8_t* fetchEnd, const int8_t* digits, float scaledStep, int b, __m512& sum) {
    constexpr size_t blockBytes = kDigitBlock * Bits / 8;
    const size_t at = static_cast<size_t>(b) * blockBytes;
    const uint8_t* ahead = row + kRowFetchAhead + at;
    if ((Bits == 8 || b % 2 == 0) && ahead < fetchEnd) _mm_prefetch(reinterpret_cast<const char*>(ahead), _MM_HINT_T1);
    __m512i c;
    if constexpr (Bits == 8) {
        c = _mm512_loadu_si512(row + at);
    } else {
        const __m256i low4 = _mm256_set1_epi8(0x0f);
        const __m256i packed = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + at));
        c = _mm512_inserti64x4(_mm512_castsi256_si512(_mm256_and_si256(packed, low4)),
                               _mm256_and_si256(_mm256_srli_epi16(packed, 4), low4), 1);
    }
    const int8_t* d = digits + 3 * static_cast<size_t>(b) * kDigitBlock;
    __m512i a = dpbusd(_mm512_setzero_si512(), c, _mm512_loadu_si512(d));
    a = dpbusd(_mm512_slli_epi32(a, 7), c, _mm512_loadu_si512(d + kDigitBlock));
    a = dpbusd(_mm512_slli_epi32(a, 7), c, _mm512_loadu_si512(d + 2 * kDigitBlock));
    sum = _mm512_fmadd_ps(_mm512_cvtepi32_ps(a), _mm512_set1_ps(scaledStep), sum);
}

// Rows [r0, r1) of 8-bit (Bits 8) or 4-bit (Bits 4) codes on the integer digits of x (groups a
// multiple of 64), each plus the weight's bias where it has one. The group biases' part of a row, sum of
// bias * (sum of x over the group), is a vector over the groups that starts the row's sums, so a
// row ends in a single reduction. A row of the decoder is only 16-48 blocks, so what every row
// shares (strides, digits, steps) is worked out once for the caller's rows: done once a row, it
// cost a quarter of one thread's rate (24 against 33 GB/s from cache, 136 against 180 GB/s on
// eight threads from memory).
template <int Bits>
__attribute__((target("avx512f,avx512bw,avx512vl,avx512vnni,avx2,fma"))) void
rowsVnni(const LinearWeight& w, const PreparedVector& px, float* y, int r0, int r1) {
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
    alignas(64) float scaled[kMaxRowBlocks];
    for (int r = r0; r < r1; ++r, row += rowBytes, sc += pairBytes, bi += pairBytes) {
        __m512 total[kBlocksInFlight];
#pragma GCC unroll 4
        for (int u = 0; u < kBlocksInFlight; ++u) total[u] = _mm512_setzero_ps();
        total[0] = addBiasLanes(bi, groupSums, groups, total[0]);
        // scaled[b] = the scale of block b's group * the step of block b.
        if (perGroup == 1) {
            for (int b = 0; b < blocks; b += 16)
                _mm512_store_ps(scaled + b, _mm512_mul_ps(bf16Lanes(sc + 2 * b, blocks - b),
                                                          _mm512_maskz_loadu_ps(firstLanes(blocks - b), steps + b)));
        } else {
            for (int b = 0; b < blocks; ++b) scaled[b] = loadBf16(sc, static_cast<size_t>(b / perGroup)) * steps[b];
        }
        int b = 0;
        for (; b + kBlocksInFlight <= blocks; b += kBlocksInFlight) {
#pragma GCC unroll 4
            for (int u = 0; u < kBlocksInFlight; ++u)
                addBlockVnni<Bits>(row, fetchEnd, digits, scaled[b + u], b + u, total[u]);
        }
        for (int u = 0; b < blocks; ++b, ++u) addBlockVnni<Bits>(row, fetchEnd, digits, scaled[b], b, total[u]);
        const __m512 sum = _mm512_add_ps(_mm512_add_ps(total[0], total[1]), _mm512_add_ps(total[2], total[3]));
        y[r] = _mm512_reduce_add_ps(sum) + (bias ? bias[r] : 0.0f);
    }
}
} // namespace

__attribute__((target("avx512f,avx512bw,avx512vl,avx2,fma"))) void
matvecRowsAvx512(const LinearWeight& w, const PreparedVector& px, float* y, int r0, int r1) {
    const bool quantized = w.kind() == LinearWeight::Kind::quantized;
    const bool fast8 = quantized && w.bits() == 8 && w.groupSize() % 16 == 0;
    const bool fitsRows = w.cols() <= kMaxRowBlocks * kDigitBlock;
    const bool fast4 =
        quantized && w.bits() == 4 && w.groupSize() % kDigitBlock == 0 && !px.digitsEvenOdd.empty() && fitsRows;
    const float* bias = w.hasBias() ? w.bias() : nullptr;
    int r = r0;
    if (fast4) {
        rowsVnni<4>(w, px, y, r0, r1);
        return;
    }
    if (!fast8) {
        if (r < r1) matvecRowsAvx2(w, px, y, r, r1);
        return;
    }
    if (!px.digits.empty() && w.groupSize() % kDigitBlock == 0 && fitsRows) {
        rowsVnni<8>(w, px, y, r0, r1);
        return;
    }
    float part[4];
    while (r + 4 <= r1) {
        rowsQ8x4(w, r, px, part);
        for (int i = 0; i < 4; ++i) y[r + i] = part[i] + (bias ? bias[r + i] : 0.0f);
        r += 4;
    }
    if (r < r1) matvecRowsAvx2(w, px, y, r, r1);
}

} // namespace talvora::asr::detail

namespace talvora::asr::detail {

namespace {

// e^x for x <= 0 (softmax arguments), relative error about 2e-7: 2^n * p(r) with r in [-ln2/2, ln2/2].
__attribute__((target("avx512f"))) inline __m512 expNonPositive(__m512 x) {
    x = _mm512_max_ps(x, _mm512_set1_ps(-87.0f));
    const __m512 n = _mm512_roundscale_ps(_mm512_mul_ps(x, _mm512_set1_ps(1.44269504088896341f)),
                                          _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    __m512 r = _mm512_fnmadd_ps(n, _mm512_set1_ps(0.693359375f), x);
    r = _mm512_fnmadd_ps(n, _mm512_set1_ps(-2.12194440e-4f), r);
    __m512 p = _mm512_set1_ps(1.9875691500e-4f);
    p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(1.3981999507e-3f));
    p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(8.3334519073e-3f));
    p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(4.1665795894e-2f));
    p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(1.6666665459e-1f));
    p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(5.0000001201e-1f));
    p = _mm512_fmadd_ps(p, _mm512_mul_ps(r, r), _mm512_add_ps(r, _mm512_set1_ps(1.0f)));
    return _mm512_scalef_ps(p, n);
}

// Softmax of s[0, len) in place (the scores of one query).
__attribute__((target("avx512f"))) void softmaxRow(float* s, int len) {
    const int full = len / 16 * 16;
    const __mmask16 tail = static_cast<__mmask16>((1u << (len - full)) - 1);
    __m512 m = _mm512_set1_ps(-3.4e38f);
    for (int j = 0; j < full; j += 16) m = _mm512_max_ps(m, _mm512_loadu_ps(s + j));
    if (tail) m = _mm512_mask_max_ps(m, tail, m, _mm512_maskz_loadu_ps(tail, s + full));
    const __m512 mx = _mm512_set1_ps(_mm512_reduce_max_ps(m));
    __m512 sum = _mm512_setzero_ps();
    for (int j = 0; j < full; j += 16) {
        const __m512 e = expNonPositive(_mm512_sub_ps(_mm512_loadu_ps(s + j), mx));
        _mm512_storeu_ps(s + j, e);
        sum = _mm512_add_ps(sum, e);
    }
    if (tail) {
        const __m512 e = expNonPositive(_mm512_sub_ps(_mm512_maskz_loadu_ps(tail, s + full), mx));
        _mm512_mask_storeu_ps(s + full, tail, e);
        sum = _mm512_mask_add_ps(sum, tail, sum, e);
    }
    const __m512 inv = _mm512_set1_ps(1.0f / _mm512_reduce_add_ps(sum));
    for (int j = 0; j < full; j += 16) _mm512_storeu_ps(s + j, _mm512_mul_ps(_mm512_loadu_ps(s + j), inv));
    if (tail) _mm512_mask_storeu_ps(s + full, tail, _mm512_mul_ps(_mm512_maskz_loadu_ps(tail, s + full), inv));
}

} // namespace

__attribute__((target("avx512f"))) void attendGroupAvx512(const float* q, int group, const float* keys,
                                                          const float* values, size_t kvStride, int len, int hd,
                                                          float scale, float* out, float* scores) {
    const int chunks = hd / 16;
    // Rows kAhead further on are fetched while this one is used, which the hardware prefetcher
    // does not do across pages when rows are a page or more apart (prefetches never fault, past
    // the end included).
    constexpr int kAhead = 8;
    const size_t aheadFloats = kAhead * kvStride;
    // Scores: each key row is read once for every query head of the group.
    for (int j = 0; j < len; ++j) {
        const float* k = keys + static_cast<size_t>(j) * kvStride;
        for (int c = 0; c < chunks; ++c)
            _mm_prefetch(reinterpret_cast<const char*>(k + aheadFloats + 16 * c), _MM_HINT_T0);
        for (int g = 0; g < group; ++g) {
            const float* qg = q + static_cast<size_t>(g) * hd;
            __m512 a = _mm512_mul_ps(_mm512_loadu_ps(qg), _mm512_loadu_ps(k));
            for (int c = 1; c < chunks; ++c)
                a = _mm512_fmadd_ps(_mm512_loadu_ps(qg + 16 * c), _mm512_loadu_ps(k + 16 * c), a);
            scores[static_cast<size_t>(g) * len + j] = _mm512_reduce_add_ps(a) * scale;
        }
    }
    // Softmax of each head's row.
    for (int g = 0; g < group; ++g) softmaxRow(scores + static_cast<size_t>(g) * len, len);
    // Weighted values: each value row is read once for every query head of the group; the
    // outputs stay in registers for up to 16 vectors (group x head width).
    for (int g0 = 0; g0 < group; g0 += std::max(1, 16 / chunks)) {
        const int g1 = std::min(group, g0 + std::max(1, 16 / chunks));
        __m512 acc[16];
        const int live = (g1 - g0) * chunks;
        for (int i = 0; i < 16; ++i) acc[i] = _mm512_setzero_ps();
        if (live <= 16) {
            for (int j = 0; j < len; ++j) {
                const float* v = values + static_cast<size_t>(j) * kvStride;
                for (int c = 0; c < chunks; ++c)
                    _mm_prefetch(reinterpret_cast<const char*>(v + aheadFloats + 16 * c), _MM_HINT_T0);
                for (int g = g0; g < g1; ++g) {
                    const __m512 p = _mm512_set1_ps(scores[static_cast<size_t>(g) * len + j]);
                    for (int c = 0; c < chunks; ++c)
                        acc[(g - g0) * chunks + c] =
                            _mm512_fmadd_ps(p, _mm512_loadu_ps(v + 16 * c), acc[(g - g0) * chunks + c]);
                }
            }
            for (int g = g0; g < g1; ++g)
                for (int c = 0; c < chunks; ++c)
                    _mm512_storeu_ps(out + static_cast<size_t>(g) * hd + 16 * c, acc[(g - g0) * chunks + c]);
        } else {
            // Heads wider than 256: straight through memory.
            for (int g = g0; g < g1; ++g) {
                float* o = out + static_cast<size_t>(g) * hd;
                for (int c = 0; c < chunks; ++c) _mm512_storeu_ps(o + 16 * c, _mm512_setzero_ps());
                for (int j = 0; j < len; ++j) {
                    const float* v = values + static_cast<size_t>(j) * kvStride;
                    const __m512 p = _mm512_set1_ps(scores[static_cast<size_t>(g) * len + j]);
                    for (int c = 0; c < chunks; ++c)
                        _mm512_storeu_ps(o + 16 * c,
                                         _mm512_fmadd_ps(p, _mm512_loadu_ps(v + 16 * c), _mm512_loadu_ps(o + 16 * c)));
                }
            }
        }
    }
}

} // namespace talvora::asr::detail

namespace talvora::asr::detail {

namespace {

// oa = sum over j < la of pa[j] * value row j, and ob likewise, C vectors wide: each row is read
// once for both (la and lb differ by at most one, the causal limit).
template <int C>
__attribute__((target("avx512f"))) void weightedValues(const float* values, size_t kvStride, const float* pa, int la,
                                                       const float* pb, int lb, float* oa, float* ob) {
    __m512 a[C], b[C];
#pragma GCC unroll 8
    for (int c = 0; c < C; ++c) a[c] = b[c] = _mm512_setzero_ps();
    const int both = std::min(la, lb);
    for (int j = 0; j < both; ++j) {
        const float* v = values + static_cast<size_t>(j) * kvStride;
        const __m512 x = _mm512_set1_ps(pa[j]), y = _mm512_set1_ps(pb[j]);
#pragma GCC unroll 8
        for (int c = 0; c < C; ++c) {
            const __m512 vc = _mm512_loadu_ps(v + 16 * c);
            a[c] = _mm512_fmadd_ps(x, vc, a[c]);
            b[c] = _mm512_fmadd_ps(y, vc, b[c]);
        }
    }
    for (int j = both; j < std::max(la, lb); ++j) {
        const float* v = values + static_cast<size_t>(j) * kvStride;
        const __m512 x = _mm512_set1_ps(j < la ? pa[j] : 0.0f), y = _mm512_set1_ps(j < lb ? pb[j] : 0.0f);
#pragma GCC unroll 8
        for (int c = 0; c < C; ++c) {
            const __m512 vc = _mm512_loadu_ps(v + 16 * c);
            a[c] = _mm512_fmadd_ps(x, vc, a[c]);
            b[c] = _mm512_fmadd_ps(y, vc, b[c]);
        }
    }
#pragma GCC unroll 8
    for (int c = 0; c < C; ++c) {
        _mm512_storeu_ps(oa + 16 * c, a[c]);
        _mm512_storeu_ps(ob + 16 * c, b[c]);
    }
}

} // namespace

__attribute__((target("avx512f,avx512bw,avx512vl"))) void
attendQueriesAvx512(const float* q, size_t qStride, int nq, const float* keys, const float* values, size_t kvStride,
                    int len0, bool causal, int hd, float scale, float* out, size_t outStride, WorkerScratch& scratch) {
    const int lenMax = len0 + (causal ? nq - 1 : 0), padded = (lenMax + 15) / 16 * 16, chunks = hd / 16;
    float* const keysT = scratch.floats(ScratchSlot::keys, static_cast<size_t>(hd) * padded);
    float* const scores = scratch.floats(ScratchSlot::scores, static_cast<size_t>(4) * padded);
    // The keys transposed (depth-major), so a vector holds one depth of 16 keys: the scores need
    // no horizontal sums. 16 x 16 register transposes, keys past lenMax zero.
    for (int j0 = 0; j0 < padded; j0 += 16)
        for (int d0 = 0; d0 < hd; d0 += 16) {
            __m512 rows[16];
            for (int j = 0; j < 16; ++j)
                rows[j] = j0 + j < lenMax ? _mm512_loadu_ps(keys + static_cast<size_t>(j0 + j) * kvStride + d0)
                                          : _mm512_setzero_ps();
            storeTransposed16(rows, keysT + static_cast<size_t>(d0) * padded + j0, static_cast<size_t>(padded));
        }
    for (int i0 = 0; i0 < nq; i0 += 4) {
        const int qn = std::min(4, nq - i0);
        const int len = len0 + (causal ? i0 + qn - 1 : 0); // the longest of the four
        for (int j0 = 0; j0 < len; j0 += 16) {
            __m512 acc[4] = {_mm512_setzero_ps(), _mm512_setzero_ps(), _mm512_setzero_ps(), _mm512_setzero_ps()};
            const float* kt = keysT + j0;
            for (int d = 0; d < hd; ++d) {
                const __m512 k = _mm512_loadu_ps(kt + static_cast<size_t>(d) * padded);
#pragma GCC unroll 4
                for (int i = 0; i < 4; ++i)
                    if (i < qn)
                        acc[i] =
                            _mm512_fmadd_ps(_mm512_set1_ps(q[static_cast<size_t>(i0 + i) * qStride + d]), k, acc[i]);
            }
            for (int i = 0; i < qn; ++i)
                _mm512_storeu_ps(scores + static_cast<size_t>(i) * padded + j0,
                                 _mm512_mul_ps(acc[i], _mm512_set1_ps(scale)));
        }
        for (int i = 0; i < qn; ++i) softmaxRow(scores + static_cast<size_t>(i) * padded, len0 + (causal ? i0 + i : 0));
        // Weighted values, the head's width in registers for two queries at once (64 and 128
        // wide), so each value row is read once for both; else one query through memory.
        for (int i = 0; i < qn;) {
            const int li = len0 + (causal ? i0 + i : 0);
            const float* si = scores + static_cast<size_t>(i) * padded;
            float* o = out + static_cast<size_t>(i0 + i) * outStride;
            if (i + 1 < qn && (chunks == 4 || chunks == 8)) {
                const int lj = len0 + (causal ? i0 + i + 1 : 0);
                (chunks == 4 ? weightedValues<4> : weightedValues<8>)(values, kvStride, si, li, si + padded, lj, o,
                                                                      o + outStride);
                i += 2;
                continue;
            }
            for (int c = 0; c < chunks; ++c) _mm512_storeu_ps(o + 16 * c, _mm512_setzero_ps());
            for (int j = 0; j < li; ++j) {
                const float* v = values + static_cast<size_t>(j) * kvStride;
                const __m512 p = _mm512_set1_ps(si[j]);
                for (int c = 0; c < chunks; ++c)
                    _mm512_storeu_ps(o + 16 * c,
                                     _mm512_fmadd_ps(p, _mm512_loadu_ps(v + 16 * c), _mm512_loadu_ps(o + 16 * c)));
            }
            ++i;
        }
    }
}

namespace {

// silu(x) * u = x / (1 + e^-x) * u, from e = e^-|x| so the exponent never overflows.
__attribute__((target("avx512f"))) inline __m512 siluGateStep(__m512 x, __m512 u) {
    const __m512 negAbs = _mm512_castsi512_ps(_mm512_or_si512(_mm512_castps_si512(x), _mm512_set1_epi32(INT32_MIN)));
    const __m512 e = expNonPositive(negAbs);
    const __mmask16 neg = _mm512_cmp_ps_mask(x, _mm512_setzero_ps(), _CMP_LT_OQ);
    const __m512 num = _mm512_mask_mul_ps(x, neg, x, e);
    return _mm512_mul_ps(_mm512_div_ps(num, _mm512_add_ps(_mm512_set1_ps(1.0f), e)), u);
}

// gelu(x) = x/2 (1 + erf(x / sqrt 2)); erf by Abramowitz and Stegun 7.1.26 (|error| < 1.5e-7).
__attribute__((target("avx512f"))) inline __m512 geluStep(__m512 x) {
    const __m512 one = _mm512_set1_ps(1.0f);
    const __m512i signMask = _mm512_set1_epi32(INT32_MIN);
    const __m512 z = _mm512_mul_ps(x, _mm512_set1_ps(0.70710678118654752f));
    const __m512i sign = _mm512_and_si512(_mm512_castps_si512(z), signMask);
    const __m512 a = _mm512_castsi512_ps(_mm512_andnot_si512(signMask, _mm512_castps_si512(z)));
    const __m512 t = _mm512_div_ps(one, _mm512_fmadd_ps(a, _mm512_set1_ps(0.3275911f), one));
    __m512 p = _mm512_set1_ps(1.061405429f);
    p = _mm512_fmadd_ps(p, t, _mm512_set1_ps(-1.453152027f));
    p = _mm512_fmadd_ps(p, t, _mm512_set1_ps(1.421413741f));
    p = _mm512_fmadd_ps(p, t, _mm512_set1_ps(-0.284496736f));
    p = _mm512_fmadd_ps(p, t, _mm512_set1_ps(0.254829592f));
    p = _mm512_mul_ps(p, t);
    const __m512 e = expNonPositive(_mm512_sub_ps(_mm512_setzero_ps(), _mm512_mul_ps(a, a)));
    const __m512 erfAbs = _mm512_fnmadd_ps(p, e, one);
    const __m512 erf = _mm512_castsi512_ps(_mm512_or_si512(_mm512_castps_si512(erfAbs), sign));
    return _mm512_mul_ps(_mm512_mul_ps(_mm512_set1_ps(0.5f), x), _mm512_add_ps(one, erf));
}

} // namespace

__attribute__((target("avx512f"))) void siluGateAvx512(float* gate, const float* up, size_t n) {
    size_t i = 0;
    for (; i + 16 <= n; i += 16)
        _mm512_storeu_ps(gate + i, siluGateStep(_mm512_loadu_ps(gate + i), _mm512_loadu_ps(up + i)));
    if (i < n) {
        const __mmask16 m = static_cast<__mmask16>((1u << (n - i)) - 1);
        _mm512_mask_storeu_ps(gate + i, m,
                              siluGateStep(_mm512_maskz_loadu_ps(m, gate + i), _mm512_maskz_loadu_ps(m, up + i)));
    }
}

__attribute__((target("avx512f"))) void shallowGeluAvx512(const float* X, size_t r0, size_t r1, int depth,
                                                          const float* wt, const float* bias, int width, float* Y) {
    const int full = width / 16 * 16;
    const __mmask16 tail = static_cast<__mmask16>((1u << (width - full)) - 1);
    for (size_t r = r0; r < r1; ++r) {
        const float* x = X + r * depth;
        float* y = Y + r * width;
        for (int c = 0; c < width; c += 16) {
            const __mmask16 m = c < full ? static_cast<__mmask16>(0xffff) : tail;
            __m512 a = bias ? _mm512_maskz_loadu_ps(m, bias + c) : _mm512_setzero_ps();
            for (int k = 0; k < depth; ++k)
                a = _mm512_fmadd_ps(_mm512_set1_ps(x[k]),
                                    _mm512_maskz_loadu_ps(m, wt + static_cast<size_t>(k) * width + c), a);
            _mm512_mask_storeu_ps(y + c, m, geluStep(a));
        }
    }
}

__attribute__((target("avx512f"))) void geluAvx512(float* v, size_t n) {
    size_t i = 0;
    for (; i + 16 <= n; i += 16) _mm512_storeu_ps(v + i, geluStep(_mm512_loadu_ps(v + i)));
    if (i < n) {
        const __mmask16 m = static_cast<__mmask16>((1u << (n - i)) - 1);
        _mm512_mask_storeu_ps(v + i, m, geluStep(_mm512_maskz_loadu_ps(m, v + i)));
    }
}

} // namespace talvora::asr::detail
