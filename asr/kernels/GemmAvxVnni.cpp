// The AVX2 family's integer product for 8-bit and 4-bit codes on AVX-VNNI (the 256-bit vpdpbusd
// of recent Intel client cores), compiled for it by function attribute and only called where the
// CPU reports it.
//
// As on the AVX-512 family, each input is written per block of 64 depths as a 15-bit integer
// x ~= step * (128 * hi + lo), hi a signed digit and lo in [0, 128); the unsigned codes are
// multiplied by both digits in int32, and each block's sums are scaled into fp32 by the block's
// step and the group's scale, the group's bias adding bias * (sum of x over the block). The inputs
// are laid out once per call for every target: per block of 8 inputs and 64 depths, 16 vectors of
// hi digits (a quad of depths of each input per 32-bit lane), then 16 of lo digits. A task takes a
// tile of rows (4-bit codes widened to bytes in its thread's scratch, 8-bit ones read where they
// are stored) and runs a 6-row register tile over every input block: each quad of a row's codes
// broadcast feeds two vpdpbusd, each vector of digits six, in twelve int32 sums.
#include "asr/kernels/Kernels.h"

#include "asr/ThreadPool.h"

#include <cpuid.h>
#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace talvora::asr::detail {

namespace {

// acc += the dot products of a's unsigned and b's signed byte quads (the VEX-encoded vpdpbusd),
// written out as DotBytesAvx512.h's: GCC 12 otherwise copies the accumulator at every call.
__attribute__((target("avx2,avxvnni"), always_inline)) inline __m256i dpbusd(__m256i acc, __m256i a, __m256i b) {
    __asm__("%{vex%} vpdpbusd %2, %1, %0" : "+x"(acc) : "x"(a), "x"(b));
    return acc;
}

constexpr int kIn = 8;            // inputs per block of digits
constexpr int kCodeDepth = 64;    // depths per block of digits (and per scale)
constexpr int kBlockBytes = 1024; // one input block's digits of one depth block: hi, then lo
constexpr int kTile = 6;          // weight rows per register tile
constexpr int kMaxTileRows = 48;  // weight rows a task takes at most
constexpr int kDigitMax = 16383;  // |128 hi + lo| <= this

// Where the inputs' digits, steps and block sums live, as packDigits writes them.
struct Digits {
    const int8_t* digits;
    const float* steps; // [input block][depth block][kIn]
    const float* sums;  // the same
    int depthBlocks;
};

size_t digitBytes(int n, int K) { return static_cast<size_t>((n + kIn - 1) / kIn) * (K / kCodeDepth) * kBlockBytes; }
size_t stepFloats(int n, int K) { return static_cast<size_t>((n + kIn - 1) / kIn) * (K / kCodeDepth) * kIn; }

// Input blocks [pb, pe) of X as digits; a non-finite value makes its block's step NaN, so that
// every output it reaches is NaN too.
__attribute__((target("avx2,fma"))) void packDigits(const float* X, int n, int K, int8_t* digits, float* steps,
                                                    float* sums, size_t pb, size_t pe, const RowMaker* makeRows) {
    const int blocks = K / kCodeDepth;
    for (size_t ib = pb; ib < pe; ++ib) {
        const int first = static_cast<int>(ib) * kIn;
        if (makeRows) (*makeRows)(first, std::min(n, first + kIn));
        for (int b = 0; b < blocks; ++b) {
            const size_t at = ib * blocks + b;
            int8_t* hi = digits + at * kBlockBytes;
            int8_t* lo = hi + kBlockBytes / 2;
            for (int j = 0; j < kIn; ++j) {
                const int i = static_cast<int>(ib) * kIn + j;
                float* step = steps + at * kIn + j;
                float* sum = sums + at * kIn + j;
                if (i >= n) {
                    *step = *sum = 0.0f;
                    for (int q = 0; q < 16; ++q)
                        std::memset(hi + q * 32 + 4 * j, 0, 4), std::memset(lo + q * 32 + 4 * j, 0, 4);
                    continue;
                }
                const float* x = X + static_cast<size_t>(i) * K + b * kCodeDepth;
                __m256 v[8];
                __m256 m = _mm256_setzero_ps(), sv = _mm256_setzero_ps(), bad = _mm256_setzero_ps();
                const __m256 absMask = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
                for (int q = 0; q < 8; ++q) {
                    v[q] = _mm256_loadu_ps(x + 8 * q);
                    const __m256 a = _mm256_and_ps(v[q], absMask);
                    // NaN and infinity both compare not-less than the largest finite float.
                    bad = _mm256_or_ps(bad, _mm256_cmp_ps(a, _mm256_set1_ps(3.4028235e38f), _CMP_NLE_UQ));
                    m = _mm256_max_ps(m, a);
                    sv = _mm256_add_ps(sv, v[q]);
                }
                alignas(32) float lanes[8], sums8[8];
                _mm256_store_ps(lanes, m);
                _mm256_store_ps(sums8, sv);
                float mx = 0, total = 0;
                for (int t = 0; t < 8; ++t) mx = std::max(mx, lanes[t]), total += sums8[t];
                const bool finite = _mm256_movemask_ps(bad) == 0;
                *step = !finite ? NAN : mx > 0 ? mx / kDigitMax : 0.0f;
                *sum = total;
                const __m256 inv = _mm256_set1_ps(finite && mx > 0 ? kDigitMax / mx : 0.0f);
                const __m256i lim = _mm256_set1_epi32(kDigitMax), low7 = _mm256_set1_epi32(127);
                const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
                __m256i dh[8], dl[8];
                for (int q = 0; q < 8; ++q) {
                    __m256i d = _mm256_cvtps_epi32(_mm256_mul_ps(finite ? v[q] : _mm256_setzero_ps(), inv));
                    d = _mm256_max_epi32(_mm256_min_epi32(d, lim), _mm256_sub_epi32(_mm256_setzero_si256(), lim));
                    dh[q] = _mm256_srai_epi32(d, 7);
                    dl[q] = _mm256_and_si256(d, low7);
                }
                // Bytes in depth order (the packs interleave 128-bit lanes; the permute undoes it),
                // then each quad of depths into input j's lane of its vector.
                for (int half = 0; half < 2; ++half) {
                    const __m256i* src[2] = {dh + 4 * half, dl + 4 * half};
                    int8_t* dst[2] = {hi, lo};
                    for (int which = 0; which < 2; ++which) {
                        const __m256i* d4 = src[which];
                        const __m256i bytes = _mm256_permutevar8x32_epi32(
                            _mm256_packs_epi16(_mm256_packs_epi32(d4[0], d4[1]), _mm256_packs_epi32(d4[2], d4[3])),
                            order);
                        alignas(32) int32_t quads[8];
                        _mm256_store_si256(reinterpret_cast<__m256i*>(quads), bytes);
                        for (int q = 0; q < 8; ++q) std::memcpy(dst[which] + (8 * half + q) * 32 + 4 * j, quads + q, 4);
                    }
                }
            }
        }
    }
}

// out[m][0..8) = sum over depth blocks of step * scale * (codes . digits) + bias * block sum, for
// MR rows of codes (`stride` bytes apart) and one input block; scales and biases of row m at
// scales[m * groups + g] and biases[...] as floats.
template <int MR>
__attribute__((target("avx2,fma,avxvnni"))) void
codesTile(const uint8_t* codes, size_t stride, const int8_t* digits, const float* steps, const float* sums,
          int depthBlocks, int blocksPerGroup, const float* scales, const float* biases, int groups, float* out) {
    __m256 f[MR];
#pragma GCC unroll 6
    for (int m = 0; m < MR; ++m) f[m] = _mm256_setzero_ps();
    for (int b = 0; b < depthBlocks; ++b) {
        __m256i h[MR], l[MR];
#pragma GCC unroll 6
        for (int m = 0; m < MR; ++m) h[m] = l[m] = _mm256_setzero_si256();
        const int8_t* d = digits + static_cast<size_t>(b) * kBlockBytes;
        const uint8_t* c = codes + static_cast<size_t>(b) * kCodeDepth;
#pragma GCC unroll 4
        for (int q = 0; q < 16; ++q) {
            const __m256i dh = _mm256_load_si256(reinterpret_cast<const __m256i*>(d + 32 * q));
            const __m256i dl = _mm256_load_si256(reinterpret_cast<const __m256i*>(d + kBlockBytes / 2 + 32 * q));
#pragma GCC unroll 6
            for (int m = 0; m < MR; ++m) {
                int32_t quad;
                std::memcpy(&quad, c + m * stride + 4 * q, 4);
                const __m256i w = _mm256_set1_epi32(quad);
                h[m] = dpbusd(h[m], w, dh);
                l[m] = dpbusd(l[m], w, dl);
            }
        }
        const __m256 step = _mm256_loadu_ps(steps + static_cast<size_t>(b) * kIn);
        const __m256 sum = _mm256_loadu_ps(sums + static_cast<size_t>(b) * kIn);
        const int g = b / blocksPerGroup;
#pragma GCC unroll 6
        for (int m = 0; m < MR; ++m) {
            const __m256 v = _mm256_cvtepi32_ps(_mm256_add_epi32(_mm256_slli_epi32(h[m], 7), l[m]));
            f[m] = _mm256_fmadd_ps(v, _mm256_mul_ps(step, _mm256_set1_ps(scales[m * groups + g])), f[m]);
            f[m] = _mm256_fmadd_ps(sum, _mm256_set1_ps(biases[m * groups + g]), f[m]);
        }
    }
#pragma GCC unroll 6
    for (int m = 0; m < MR; ++m) _mm256_storeu_ps(out + 8 * m, f[m]);
}

using CodesFn = void (*)(const uint8_t*, size_t, const int8_t*, const float*, const float*, int, int, const float*,
                         const float*, int, float*);
constexpr CodesFn kCodeTiles[kTile + 1] = {nullptr,      codesTile<1>, codesTile<2>, codesTile<3>,
                                           codesTile<4>, codesTile<5>, codesTile<6>};

// Rows [r0, r1) of a 4-bit weight as one code a byte (K bytes a row).
__attribute__((target("avx2,fma"))) void widenNibbles(const LinearWeight& w, int r0, int r1, uint8_t* out) {
    const int K = w.cols();
    const __m128i mask = _mm_set1_epi8(15);
    for (int r = r0; r < r1; ++r) {
        const uint8_t* src = w.rowData(r);
        uint8_t* dst = out + static_cast<size_t>(r - r0) * K;
        for (int k = 0; k < K; k += 32) {
            const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + k / 2));
            const __m128i even = _mm_and_si128(b, mask), odd = _mm_and_si128(_mm_srli_epi16(b, 4), mask);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + k), _mm_unpacklo_epi8(even, odd));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + k + 16), _mm_unpackhi_epi8(even, odd));
        }
    }
}

bool takes(const LinearWeight& w, const LinearWeight& first) {
    return w.kind() == LinearWeight::Kind::quantized && (w.bits() == 8 || w.bits() == 4) &&
           w.groupSize() % kCodeDepth == 0 && w.cols() == first.cols() && w.bits() == first.bits() &&
           w.groupSize() == first.groupSize();
}

} // namespace

bool matmulManyAvxVnni(const MatvecTarget* targets, size_t count, const float* X, int n, ThreadPool& pool,
                       const RowMaker* makeRows) {
    if (count == 0 || n <= 0 || !haveAvxVnni()) return false;
    const LinearWeight& first = *targets[0].w;
    for (size_t i = 0; i < count; ++i)
        if (!takes(*targets[i].w, first)) return false;
    const int K = first.cols(), depthBlocks = K / kCodeDepth, inBlocks = (n + kIn - 1) / kIn;
    const int groups = first.groupsPerRow(), blocksPerGroup = first.groupSize() / kCodeDepth;
    // Kept in the pool's scratch between calls: a fresh buffer per call would be fresh zero pages.
    WorkerScratch& mine = pool.scratch();
    int8_t* const digits = mine.items<int8_t>(ScratchSlot::inputs, digitBytes(n, K));
    float* const steps = mine.floats(ScratchSlot::inputSteps, stepFloats(n, K));
    float* const sums = mine.floats(ScratchSlot::inputSums, stepFloats(n, K));
    pool.parallelFor(static_cast<size_t>(inBlocks),
                     [&](size_t b, size_t e, unsigned) { packDigits(X, n, K, digits, steps, sums, b, e, makeRows); });
    // Tasks: (target, tile of rows), in target order, small enough to give every thread a few.
    size_t totalRows = 0;
    for (size_t i = 0; i < count; ++i) totalRows += static_cast<size_t>(targets[i].w->rows());
    int tileRows = kMaxTileRows;
    while (tileRows > kTile && static_cast<long>((totalRows + tileRows - 1) / tileRows) < 4L * pool.size())
        tileRows -= kTile;
    std::vector<size_t> firstTask(count + 1, 0);
    for (size_t i = 0; i < count; ++i)
        firstTask[i + 1] = firstTask[i] + static_cast<size_t>((targets[i].w->rows() + tileRows - 1) / tileRows);
    const size_t tasks = firstTask[count];
    pool.parallelFor(
        tasks,
        [&](size_t tb, size_t te, unsigned worker) {
            WorkerScratch& scratch = pool.scratch(worker);
            float* const sc = scratch.floats(ScratchSlot::scales, static_cast<size_t>(2 * tileRows) * groups);
            float* const bi = sc + static_cast<size_t>(tileRows) * groups;
            size_t ti = 0;
            for (size_t task = tb; task < te; ++task) {
                while (task >= firstTask[ti + 1]) ++ti;
                const LinearWeight& w = *targets[ti].w;
                const int r0 = static_cast<int>(task - firstTask[ti]) * tileRows,
                          r1 = std::min(w.rows(), r0 + tileRows);
                const uint8_t* codes = w.rowData(r0);
                if (w.bits() == 4) {
                    uint8_t* wide = scratch.items<uint8_t>(ScratchSlot::panel, static_cast<size_t>(tileRows) * K);
                    widenNibbles(w, r0, r1, wide);
                    codes = wide;
                }
                for (int r = r0; r < r1; ++r)
                    for (int g = 0; g < groups; ++g) {
                        sc[(r - r0) * groups + g] = w.scale(r, g);
                        bi[(r - r0) * groups + g] = w.groupBias(r, g);
                    }
                const float* bias = w.bias();
                float* const y = targets[ti].y;
                for (int m0 = r0; m0 < r1; m0 += kTile) {
                    const int mr = std::min(kTile, r1 - m0);
                    const size_t row = static_cast<size_t>(m0 - r0);
                    for (int ib = 0; ib < inBlocks; ++ib) {
                        alignas(32) float out[kTile * kIn];
                        const size_t at = static_cast<size_t>(ib) * depthBlocks;
                        kCodeTiles[mr](codes + row * K, static_cast<size_t>(K), digits + at * kBlockBytes,
                                       steps + at * kIn, sums + at * kIn, depthBlocks, blocksPerGroup,
                                       sc + row * groups, bi + row * groups, groups, out);
                        const int inputs = std::min(kIn, n - ib * kIn);
                        for (int j = 0; j < inputs; ++j) {
                            float* yr = y + static_cast<size_t>(ib * kIn + j) * w.rows() + m0;
                            for (int m = 0; m < mr; ++m) yr[m] = out[m * kIn + j] + (bias ? bias[m0 + m] : 0.0f);
                        }
                    }
                }
            }
        },
        tasks);
    return true;
}

void reserveScratchAvxVnni(const LinearWeight& w, int n, ThreadPool& pool) {
    if (n <= 1 || w.kind() != LinearWeight::Kind::quantized || w.groupSize() % kCodeDepth != 0) return;
    const int K = w.cols();
    WorkerScratch& mine = pool.scratch();
    mine.items<int8_t>(ScratchSlot::inputs, digitBytes(n, K));
    mine.floats(ScratchSlot::inputSteps, stepFloats(n, K));
    mine.floats(ScratchSlot::inputSums, stepFloats(n, K));
    for (unsigned t = 0; t < pool.size(); ++t) {
        pool.scratch(t).floats(ScratchSlot::scales, static_cast<size_t>(2 * kMaxTileRows) * w.groupsPerRow());
        if (w.bits() == 4) pool.scratch(t).items<uint8_t>(ScratchSlot::panel, static_cast<size_t>(kMaxTileRows) * K);
    }
}

} // namespace talvora::asr::detail
