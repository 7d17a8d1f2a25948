// The fast matrix product Y[n][rows] = X[n][cols] W^T for many inputs (the encoder, the prompt
// pass), on AMX tiles where the CPU has them and Linux has granted this process the tile state,
// else, for 8-bit and 4-bit codes, on the VNNI dot products computing the same tiles; compiled
// for those instructions by function attribute and only called where the CPU has them.
//
// The weight is the tiles' left operand, read straight from its stored rows (16 rows of 64 bytes a
// tile); the inputs are the right operand, laid out once per call as the tiles read them. A task
// takes 32 weight rows and runs them over its input blocks of 16; each finished 16 x 16 block of
// outputs is transposed in registers into the rows of Y.
//
//  bf16 weights: the inputs are rounded to bf16 (pairs of depths per 32-bit lane) and the tiles
//      accumulate bf16 products in fp32 over the whole depth (TDPBF16PS).
//  8-bit and 4-bit codes: each input is written per block of 64 depths as a 15-bit integer
//      x ~= step * (128 * hi + lo), hi a signed digit and lo in [0, 128) (the same idea as the
//      decoding step's digits, one digit fewer); the tiles multiply the unsigned codes by both
//      digits in int32 (TDPBUSD), and each block's sums are scaled into fp32 by the block's step
//      and the group's scale; the group biases add bias * (sum of x over the block) in fp32.
//      4-bit codes are widened to bytes in a panel per task first.
//
// Without AMX, each 16 x 16 result tile of codes is sixteen vectors: vpdpbusd of one weight row's
// quad of depths, broadcast, with a row of the input tile, in the same layouts. bf16 weights stay
// on fp32 there: vdpbf16ps measures at half the fp32 multiply-add rate on the CPUs we run on
// (106 against 212 GFLOP/s a thread), so it would not pay.
#include "asr/kernels/Kernels.h"

#include "asr/FloatBuffer.h"
#include "asr/ThreadPool.h"
#include "asr/kernels/TransposeAvx512.h"

#include <cpuid.h>
#include <immintrin.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"

namespace talvora::asr::detail {

namespace {

constexpr int ARCH_GET_XCOMP_PERM_ = 0x1022;
constexpr int ARCH_REQ_XCOMP_PERM_ = 0x1023;
constexpr int XFEATURE_XTILEDATA_ = 18;

uint64_t readXcr0() {
    uint32_t lo, hi;
    __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    return static_cast<uint64_t>(hi) << 32 | lo;
}

} // namespace

bool haveAvx512Bf16() {
    static const bool have = [] {
        unsigned a, b, c, d;
        return haveAvx512() && __get_cpuid_count(7, 1, &a, &b, &c, &d) && (a >> 5 & 1);
    }();
    return have;
}

bool amxUsable() {
    static const bool usable = [] {
        unsigned a, b, c, d;
        if (!haveAvx512Bf16() || !__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
        const bool tile = d >> 24 & 1, bf16 = d >> 22 & 1, int8 = d >> 25 & 1;
        if (!tile || !bf16 || !int8) return false;
        if (!__get_cpuid(1, &a, &b, &c, &d) || !(c >> 27 & 1)) return false; // OSXSAVE
        if ((readXcr0() & (3ull << 17)) != (3ull << 17)) return false;       // tile config and data
        // Linux hands out the tile data state only to a process that asks for it (once, for all
        // its threads); without it the first tile instruction would kill the process.
        if (syscall(SYS_arch_prctl, ARCH_REQ_XCOMP_PERM_, XFEATURE_XTILEDATA_) != 0) return false;
        unsigned long granted = 0;
        if (syscall(SYS_arch_prctl, ARCH_GET_XCOMP_PERM_, &granted) != 0) return false;
        return (granted >> XFEATURE_XTILEDATA_ & 1) != 0;
    }();
    return usable;
}

namespace {

constexpr int kRows = 32;        // weight rows per task: two tiles of 16
constexpr int kIn = 16;          // inputs per block
constexpr int kBf16Depth = 32;   // depths per bf16 tile
constexpr int kCodeDepth = 64;   // depths per 8-bit tile (and per block of digits)
constexpr int kDigitMax = 16383; // |128 hi + lo| <= this
constexpr size_t kTileBytes = 1024;

struct alignas(64) TileConfig {
    uint8_t palette, startRow;
    uint8_t reserved[14];
    uint16_t colsb[16];
    uint8_t rows[16];
};

// Every tile 16 rows of 64 bytes: tmm0-3 results, tmm4-5 weights, tmm6-7 inputs. A constant in
// memory: the compiler's ldtilecfg tells it only of the first bytes read, so stores made just
// before it could be dropped.
constexpr TileConfig kTileConfig = {1, 0, {}, {64, 64, 64, 64, 64, 64, 64, 64}, {16, 16, 16, 16, 16, 16, 16, 16}};

__attribute__((target("amx-tile"))) void configureTiles() { _tile_loadconfig(&kTileConfig); }

__attribute__((target("amx-tile"))) void releaseTiles() { _tile_release(); }

// Inputs in bf16: per block of 16 inputs and 32 depths, a tile of 16 rows (depth pairs) of 16
// inputs x 2 values. Pieces are (block, depth step).
__attribute__((target("avx512f,avx512bw,avx512vl,avx512bf16"))) void packBf16(const float* X, int n, int K,
                                                                              uint16_t* out, size_t pb, size_t pe) {
    const int steps = K / kBf16Depth;
    __m512 rows[16];
    for (size_t p = pb; p < pe; ++p) {
        const int blk = static_cast<int>(p / steps), s = static_cast<int>(p % steps);
        for (int j = 0; j < kIn; ++j) {
            const int i = blk * kIn + j;
            if (i >= n) {
                rows[j] = _mm512_setzero_ps();
                continue;
            }
            const float* x = X + static_cast<size_t>(i) * K + s * kBf16Depth;
            rows[j] = (__m512)_mm512_cvtne2ps_pbh(_mm512_loadu_ps(x + 16), _mm512_loadu_ps(x));
        }
        storeTransposed16(rows, reinterpret_cast<float*>(out + (static_cast<size_t>(blk) * steps + s) * 512), 16);
    }
}

__attribute__((target("avx512f,avx512bw,avx512vl"))) inline __m512i join4(const __m128i* h) {
    __m512i v = _mm512_castsi128_si512(h[0]);
    v = _mm512_inserti32x4(v, h[1], 1);
    v = _mm512_inserti32x4(v, h[2], 2);
    return _mm512_inserti32x4(v, h[3], 3);
}

// Inputs as digits: per block of 16 inputs and 64 depths, the hi tile then the lo tile (16 rows of
// depth quads x 16 inputs x 4 bytes each), and per input the step and the plain sum of the block.
__attribute__((target("avx512f,avx512bw,avx512vl"))) void packDigits(const float* X, int n, int K, int8_t* digits,
                                                                     float* steps, float* sums, size_t pb, size_t pe) {
    const int blocks = K / kCodeDepth;
    __m512 hiRows[16], loRows[16];
    const __m512i lim = _mm512_set1_epi32(kDigitMax), low7 = _mm512_set1_epi32(127);
    for (size_t p = pb; p < pe; ++p) {
        const int blk = static_cast<int>(p / blocks), b = static_cast<int>(p % blocks);
        const size_t at = static_cast<size_t>(blk) * blocks + b;
        for (int j = 0; j < kIn; ++j) {
            const int i = blk * kIn + j;
            if (i >= n) {
                hiRows[j] = loRows[j] = _mm512_setzero_ps();
                steps[at * kIn + j] = sums[at * kIn + j] = 0.0f;
                continue;
            }
            const float* x = X + static_cast<size_t>(i) * K + b * kCodeDepth;
            __m512 v[4];
            __m512 m = _mm512_setzero_ps(), s = _mm512_setzero_ps();
            for (int q = 0; q < 4; ++q) {
                v[q] = _mm512_loadu_ps(x + 16 * q);
                m = _mm512_max_ps(m, _mm512_abs_ps(v[q]));
                s = _mm512_add_ps(s, v[q]);
            }
            float mx = _mm512_reduce_max_ps(m);
            // A non-finite value makes the block's step NaN, so every output it reaches is NaN too.
            for (int q = 0; q < 4; ++q)
                if (_mm512_cmp_ps_mask(v[q], v[q], _CMP_UNORD_Q) ||
                    _mm512_cmp_ps_mask(_mm512_abs_ps(v[q]), _mm512_set1_ps(INFINITY), _CMP_EQ_OQ))
                    mx = NAN;
            const bool finite = std::isfinite(mx);
            steps[at * kIn + j] = !finite ? NAN : mx > 0 ? mx / kDigitMax : 0.0f;
            sums[at * kIn + j] = _mm512_reduce_add_ps(s);
            const __m512 inv = _mm512_set1_ps(finite && mx > 0 ? kDigitMax / mx : 0.0f);
            __m128i hi[4], lo[4];
            for (int q = 0; q < 4; ++q) {
                __m512i d = _mm512_cvtps_epi32(_mm512_mul_ps(finite ? v[q] : _mm512_setzero_ps(), inv));
                d = _mm512_max_epi32(_mm512_min_epi32(d, lim), _mm512_sub_epi32(_mm512_setzero_si512(), lim));
                hi[q] = _mm512_cvtepi32_epi8(_mm512_srai_epi32(d, 7));
                lo[q] = _mm512_cvtepi32_epi8(_mm512_and_si512(d, low7));
            }
            hiRows[j] = _mm512_castsi512_ps(join4(hi));
            loRows[j] = _mm512_castsi512_ps(join4(lo));
        }
        float* dst = reinterpret_cast<float*>(digits + at * 2 * kTileBytes);
        storeTransposed16(hiRows, dst, 16);
        storeTransposed16(loRows, dst + 256, 16);
    }
}

// Block `acc` (16 outputs x 16 inputs, row-major) into Y rows [in0, in0 + nIn), columns
// [out0, out0 + nOut), plus bias (at out0, or null).
__attribute__((target("avx512f,avx512bw,avx512vl"))) void storeBlock(const float* acc, float* Y, size_t rows, int in0,
                                                                     int nIn, int out0, int nOut, const float* bias) {
    __m512 v[16];
    for (int o = 0; o < 16; ++o) v[o] = _mm512_loadu_ps(acc + 16 * o);
    alignas(64) float t[16 * 16];
    storeTransposed16(v, t, 16);
    const __mmask16 mask = static_cast<__mmask16>(nOut >= 16 ? 0xffff : (1u << nOut) - 1);
    const __m512 b = bias ? _mm512_maskz_loadu_ps(mask, bias + out0) : _mm512_setzero_ps();
    for (int j = 0; j < nIn; ++j)
        _mm512_mask_storeu_ps(Y + static_cast<size_t>(in0 + j) * rows + out0, mask,
                              _mm512_add_ps(_mm512_load_ps(t + 16 * j), b));
}

// Two 16-row weight tiles (a0, a1, rows `stride` bytes apart) over one or two input blocks of
// bf16 (b0, b1), K / 32 steps; results in c[4][256]: (a0 b0, a0 b1, a1 b0, a1 b1).
template <bool Two>
__attribute__((target("amx-tile,amx-bf16"))) void bf16Tiles(const uint8_t* a0, const uint8_t* a1, size_t stride,
                                                            const uint16_t* b0, const uint16_t* b1, int steps,
                                                            float* c) {
    _tile_zero(0);
    _tile_zero(1);
    _tile_zero(2);
    _tile_zero(3);
    for (int s = 0; s < steps; ++s) {
        _tile_loadd(4, a0 + static_cast<size_t>(s) * 64, stride);
        _tile_loadd(5, a1 + static_cast<size_t>(s) * 64, stride);
        _tile_loadd(6, b0 + static_cast<size_t>(s) * 512, 64);
        _tile_dpbf16ps(0, 4, 6);
        _tile_dpbf16ps(2, 5, 6);
        if constexpr (Two) {
            _tile_loadd(7, b1 + static_cast<size_t>(s) * 512, 64);
            _tile_dpbf16ps(1, 4, 7);
            _tile_dpbf16ps(3, 5, 7);
        }
    }
    _tile_stored(0, c, 64);
    _tile_stored(2, c + 512, 64);
    if constexpr (Two) {
        _tile_stored(1, c + 256, 64);
        _tile_stored(3, c + 768, 64);
    }
}

// One block's int32 sums (hi tiles at c, lo tiles 256 ints later, each pair of tiles 512 apart)
// into acc[32][16]: acc += step * scale * (128 hi + lo) + bias * block sum, scales and biases of
// the block's group for the 32 rows.
__attribute__((target("avx512f,avx512bw,avx512vl"), always_inline)) inline void
rescaleBlock(const int32_t* c, __m512 step, __m512 sum, const float* scales, const float* biases, float* acc) {
#pragma GCC unroll 32
    for (int r = 0; r < kRows; ++r) {
        const int32_t* hi = c + (r / 16) * 512 + (r % 16) * 16;
        const __m512i v = _mm512_add_epi32(_mm512_slli_epi32(_mm512_load_si512(hi), 7), _mm512_load_si512(hi + 256));
        __m512 a = _mm512_load_ps(acc + 16 * r);
        a = _mm512_fmadd_ps(_mm512_cvtepi32_ps(v), _mm512_mul_ps(step, _mm512_set1_ps(scales[r])), a);
        a = _mm512_fmadd_ps(sum, _mm512_set1_ps(biases[r]), a);
        _mm512_store_ps(acc + 16 * r, a);
    }
}

// Two 16-row tiles of 8-bit codes over one input block of digits, every block of 64 depths:
// acc[32][16] = sum over blocks of step * scale * (codes . digits) + bias * block sum.
// scales, biases: [groups][32 rows] as fp32. The sums of a block are scaled while the tiles
// multiply the next one.
__attribute__((target("amx-tile,amx-int8,avx512f,avx512bw,avx512vl"))) void
int8Tiles(const uint8_t* a0, const uint8_t* a1, size_t stride, const int8_t* digits, const float* steps,
          const float* sums, int blocks, int perGroup, const float* scales, const float* biases, float* acc) {
    alignas(64) int32_t c[2][4 * 256];
    for (int r = 0; r < kRows; ++r) _mm512_store_ps(acc + 16 * r, _mm512_setzero_ps());
    for (int b = 0; b <= blocks; ++b) {
        if (b < blocks) {
            const int8_t* d = digits + static_cast<size_t>(b) * 2 * kTileBytes;
            _tile_loadd(4, a0 + static_cast<size_t>(b) * 64, stride);
            _tile_loadd(5, a1 + static_cast<size_t>(b) * 64, stride);
            _tile_loadd(6, d, 64);
            _tile_loadd(7, d + kTileBytes, 64);
            _tile_zero(0);
            _tile_zero(1);
            _tile_zero(2);
            _tile_zero(3);
            _tile_dpbusd(0, 4, 6);
            _tile_dpbusd(1, 4, 7);
            _tile_dpbusd(2, 5, 6);
            _tile_dpbusd(3, 5, 7);
        }
        if (b > 0) {
            const int p = b - 1, g = p / perGroup;
            rescaleBlock(c[p & 1], _mm512_load_ps(steps + static_cast<size_t>(p) * kIn),
                         _mm512_load_ps(sums + static_cast<size_t>(p) * kIn), scales + g * kRows, biases + g * kRows,
                         acc);
        }
        if (b < blocks) {
            int32_t* cb = c[b & 1];
            _tile_stored(0, cb, 64);
            _tile_stored(1, cb + 256, 64);
            _tile_stored(2, cb + 512, 64);
            _tile_stored(3, cb + 768, 64);
        }
    }
}

// int8Tiles on AVX512-VNNI: eight weight rows at a time, their hi and lo sums in registers.
__attribute__((target("avx512f,avx512bw,avx512vl,avx512vnni"))) void
int8TilesVector(const uint8_t* a0, const uint8_t* a1, size_t stride, const int8_t* digits, const float* steps,
                const float* sums, int blocks, int perGroup, const float* scales, const float* biases, float* acc) {
    for (int r8 = 0; r8 < kRows; r8 += 8) {
        const uint8_t* a = (r8 < 16 ? a0 : a1) + (r8 % 16) * stride;
        __m512 total[8];
#pragma GCC unroll 8
        for (int o = 0; o < 8; ++o) total[o] = _mm512_setzero_ps();
        for (int b = 0; b < blocks; ++b) {
            const int8_t* d = digits + static_cast<size_t>(b) * 2 * kTileBytes;
            __m512i hi[8], lo[8];
#pragma GCC unroll 8
            for (int o = 0; o < 8; ++o) hi[o] = lo[o] = _mm512_setzero_si512();
            for (int kq = 0; kq < 16; ++kq) {
                const __m512i dh = _mm512_load_si512(d + kq * 64), dl = _mm512_load_si512(d + kTileBytes + kq * 64);
                const uint8_t* ap = a + static_cast<size_t>(b) * 64 + kq * 4;
#pragma GCC unroll 8
                for (int o = 0; o < 8; ++o) {
                    int32_t quad;
                    std::memcpy(&quad, ap + o * stride, 4);
                    const __m512i w = _mm512_set1_epi32(quad);
                    hi[o] = _mm512_dpbusd_epi32(hi[o], w, dh);
                    lo[o] = _mm512_dpbusd_epi32(lo[o], w, dl);
                }
            }
            const __m512 step = _mm512_load_ps(steps + static_cast<size_t>(b) * kIn);
            const __m512 sum = _mm512_load_ps(sums + static_cast<size_t>(b) * kIn);
            const int g = b / perGroup;
#pragma GCC unroll 8
            for (int o = 0; o < 8; ++o) {
                const __m512i v = _mm512_add_epi32(_mm512_slli_epi32(hi[o], 7), lo[o]);
                total[o] = _mm512_fmadd_ps(_mm512_cvtepi32_ps(v),
                                           _mm512_mul_ps(step, _mm512_set1_ps(scales[g * kRows + r8 + o])), total[o]);
                total[o] = _mm512_fmadd_ps(sum, _mm512_set1_ps(biases[g * kRows + r8 + o]), total[o]);
            }
        }
#pragma GCC unroll 8
        for (int o = 0; o < 8; ++o) _mm512_store_ps(acc + 16 * (r8 + o), total[o]);
    }
}

// 4-bit codes of rows [r0, r1) widened to bytes, 32 rows of K (rows past r1 zero).
__attribute__((target("avx512f,avx512bw,avx512vl"))) void widenNibbles(const LinearWeight& w, int r0, int r1,
                                                                       uint8_t* out) {
    const int K = w.cols();
    const __m512i low = _mm512_set1_epi16(0x000f), high = _mm512_set1_epi16(0x00f0);
    for (int r = 0; r < kRows; ++r) {
        uint8_t* o = out + static_cast<size_t>(r) * K;
        if (r0 + r >= r1) {
            std::memset(o, 0, static_cast<size_t>(K));
            continue;
        }
        const uint8_t* src = w.rowData(r0 + r);
        for (int k = 0; k < K; k += 64) {
            // Byte j holds codes 2j (low nibble) and 2j + 1: each becomes a 16-bit lane [2j | 2j + 1].
            const __m512i v = _mm512_cvtepu8_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + k / 2)));
            _mm512_storeu_si512(
                o + k, _mm512_or_si512(_mm512_and_si512(v, low), _mm512_slli_epi16(_mm512_and_si512(v, high), 4)));
        }
    }
}

enum class Form { bf16, codes8, codes4 };

bool formOf(const LinearWeight& w, bool tiles, Form& f) {
    if (w.kind() == LinearWeight::Kind::bf16 && w.cols() % kBf16Depth == 0 && tiles) {
        f = Form::bf16;
        return true;
    }
    if (w.kind() == LinearWeight::Kind::quantized && (w.bits() == 8 || w.bits() == 4) &&
        w.groupSize() % kCodeDepth == 0 && (tiles || haveAvx512Vnni())) {
        f = w.bits() == 8 ? Form::codes8 : Form::codes4;
        return true;
    }
    return false;
}

} // namespace

bool fastSupports(const LinearWeight& w, bool tiles) {
    Form f;
    return formOf(w, tiles, f);
}

bool matmulManyFast(const MatvecTarget* targets, size_t count, const float* X, int n, bool tiles, ThreadPool& pool) {
    if (count == 0 || n <= 0) return true;
    const int K = targets[0].w->cols();
    Form form;
    if (!formOf(*targets[0].w, tiles, form)) return false;
    const bool codes = form != Form::bf16;
    for (size_t i = 0; i < count; ++i) {
        Form f;
        const LinearWeight& w = *targets[i].w;
        if (w.cols() != K || !formOf(w, tiles, f) || (f == Form::bf16) != !codes ||
            (codes && w.groupSize() != targets[0].w->groupSize()))
            return false;
    }
    const int inBlocks = (n + kIn - 1) / kIn;
    // The inputs as the tiles read them, kept per calling thread between calls.
    thread_local FloatBuffer inputStore, stepStore, sumStore;
    const int depthSteps = codes ? K / kCodeDepth : K / kBf16Depth;
    const size_t tilesPerBlock = static_cast<size_t>(depthSteps) * (codes ? 2 : 1);
    uint8_t* const inputs = reinterpret_cast<uint8_t*>(
        inputStore.reserve(static_cast<size_t>(inBlocks) * tilesPerBlock * kTileBytes / sizeof(float)));
    float* const steps = codes ? stepStore.reserve(static_cast<size_t>(inBlocks) * depthSteps * kIn) : nullptr;
    float* const sums = codes ? sumStore.reserve(static_cast<size_t>(inBlocks) * depthSteps * kIn) : nullptr;
    pool.parallelFor(static_cast<size_t>(inBlocks) * depthSteps, [&](size_t pb, size_t pe, unsigned) {
        if (codes)
            packDigits(X, n, K, reinterpret_cast<int8_t*>(inputs), steps, sums, pb, pe);
        else
            packBf16(X, n, K, reinterpret_cast<uint16_t*>(inputs), pb, pe);
    });

    // Tasks: (target, 32-row tile, group of input blocks), in target order; the inputs are split
    // into groups only where the row tiles alone would leave threads idle.
    const int threads = static_cast<int>(pool.size());
    size_t rowTiles = 0;
    for (size_t i = 0; i < count; ++i) rowTiles += static_cast<size_t>((targets[i].w->rows() + kRows - 1) / kRows);
    int groups = 1;
    while (groups < inBlocks && rowTiles * groups < 3u * threads) ++groups;
    const int blocksPerGroup = (inBlocks + groups - 1) / groups;
    groups = (inBlocks + blocksPerGroup - 1) / blocksPerGroup;
    std::vector<size_t> firstTask(count + 1, 0);
    for (size_t i = 0; i < count; ++i)
        firstTask[i + 1] = firstTask[i] + static_cast<size_t>((targets[i].w->rows() + kRows - 1) / kRows) * groups;
    const size_t tasks = firstTask[count];
    pool.parallelFor(
        tasks,
        [&](size_t tb, size_t te, unsigned) {
            thread_local FloatBuffer panelStore, scaleStore, accStore;
            if (tiles) configureTiles();
            float* const acc = accStore.reserve(4 * 256);
            size_t ti = 0;
            for (size_t task = tb; task < te; ++task) {
                while (task >= firstTask[ti + 1]) ++ti;
                const LinearWeight& w = *targets[ti].w;
                float* const Y = targets[ti].y;
                const size_t local = task - firstTask[ti];
                const int tile = static_cast<int>(local / groups), group = static_cast<int>(local % groups);
                const int r0 = tile * kRows, r1 = std::min(w.rows(), r0 + kRows);
                const int blk0 = group * blocksPerGroup, blk1 = std::min(inBlocks, blk0 + blocksPerGroup);
                // The weight's rows as the tiles read them: straight from storage where a whole
                // tile of bytes lies there, else widened or zero-padded into a panel.
                const uint8_t* a;
                size_t stride;
                const size_t rowBytes = form == Form::bf16 ? static_cast<size_t>(K) * 2 : static_cast<size_t>(K);
                if (form != Form::codes4 && r1 - r0 == kRows) {
                    a = w.rowData(r0);
                    stride = w.rowBytes();
                } else {
                    uint8_t* p = reinterpret_cast<uint8_t*>(panelStore.reserve(kRows * rowBytes / sizeof(float) + 16));
                    if (form == Form::codes4) {
                        widenNibbles(w, r0, r1, p);
                    } else {
                        std::memcpy(p, w.rowData(r0), rowBytes * (r1 - r0));
                        std::memset(p + rowBytes * (r1 - r0), 0, rowBytes * (kRows - (r1 - r0)));
                    }
                    a = p;
                    stride = rowBytes;
                }
                const uint8_t* a1 = a + 16 * stride;
                if (form == Form::bf16) {
                    const uint16_t* in = reinterpret_cast<const uint16_t*>(inputs);
                    const size_t blockElems = static_cast<size_t>(depthSteps) * 512;
                    for (int blk = blk0; blk < blk1; blk += 2) {
                        const bool two = blk + 1 < blk1;
                        const uint16_t *b0 = in + blk * blockElems, *b1 = two ? b0 + blockElems : nullptr;
                        (two ? bf16Tiles<true> : bf16Tiles<false>)(a, a1, stride, b0, b1, depthSteps, acc);
                        for (int bi = 0; bi < (two ? 2 : 1); ++bi) {
                            const int nIn = std::min(kIn, n - (blk + bi) * kIn);
                            for (int half = 0; half < 2 && r0 + 16 * half < r1; ++half)
                                storeBlock(acc + (2 * half + bi) * 256, Y, static_cast<size_t>(w.rows()),
                                           (blk + bi) * kIn, nIn, r0 + 16 * half, std::min(16, r1 - r0 - 16 * half),
                                           w.bias());
                        }
                    }
                } else {
                    const int groupsPerRow = w.groupsPerRow();
                    float* const sc = scaleStore.reserve(2 * static_cast<size_t>(kRows) * groupsPerRow);
                    float* const bi = sc + static_cast<size_t>(kRows) * groupsPerRow;
                    for (int r = 0; r < kRows; ++r)
                        for (int g = 0; g < groupsPerRow; ++g) {
                            const bool real = r0 + r < r1;
                            sc[g * kRows + r] = real ? w.scale(r0 + r, g) : 0.0f;
                            bi[g * kRows + r] = real ? w.groupBias(r0 + r, g) : 0.0f;
                        }
                    const int perGroup = w.groupSize() / kCodeDepth;
                    for (int blk = blk0; blk < blk1; ++blk) {
                        const size_t at = static_cast<size_t>(blk) * depthSteps;
                        (tiles ? int8Tiles : int8TilesVector)(
                            a, a1, stride, reinterpret_cast<const int8_t*>(inputs) + at * 2 * kTileBytes,
                            steps + at * kIn, sums + at * kIn, depthSteps, perGroup, sc, bi, acc);
                        const int nIn = std::min(kIn, n - blk * kIn);
                        for (int half = 0; half < 2 && r0 + 16 * half < r1; ++half)
                            storeBlock(acc + half * 256, Y, static_cast<size_t>(w.rows()), blk * kIn, nIn,
                                       r0 + 16 * half, std::min(16, r1 - r0 - 16 * half), w.bias());
                    }
                }
            }
            if (tiles) releaseTiles();
        },
        tasks);
    return true;
}

} // namespace talvora::asr::detail
