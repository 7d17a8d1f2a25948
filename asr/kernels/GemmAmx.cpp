// The fast matrix product Y[n][rows] = X[n][cols] W^T for many inputs (the encoder, the prompt
// pass), on AMX tiles where the CPU has them and Linux has granted this process the tile state,
// else, for 8-bit and 4-bit codes, on the VNNI dot products computing the same tiles; compiled
// for those instructions by function attribute and only called where the CPU has them.
//
// The weight is the tiles' left operand (16 rows of 64 bytes a tile); the inputs are the right
// operand, laid out once per call as the tiles read them. A task takes 32 weight rows and runs
// them over its group of input blocks of 16; each finished 16 x 16 block of outputs is transposed
// in registers into the rows of Y. Inputs are split into groups small enough to stay in L2 while
// the row tiles of their group run over them one after another.
//
//  bf16 weights: the inputs are rounded to bf16 (pairs of depths per 32-bit lane) and the tiles
//      accumulate bf16 products in fp32 over the whole depth (TDPBF16PS). The weight rows are
//      copied chunk by chunk of 256 depths into a panel of contiguous tiles, which stays in L1
//      while every input block of the task runs over it (the result tiles go to memory between
//      chunks); the rows of the next chunk or task are fetched into L2 meanwhile.
//  8-bit and 4-bit codes: each input is written per block of 64 depths as a 15-bit integer
//      x ~= step * (128 * hi + lo), hi a signed digit and lo in [0, 128) (the same idea as the
//      decoding step's digits, one digit fewer); the tiles multiply the unsigned codes by both
//      digits in int32 (TDPBUSD), and each block's sums are scaled into fp32 by the block's step
//      and the group's scale; the group biases add bias * (sum of x over the block) in fp32.
//      The codes are copied (4-bit ones widened to bytes) chunk by chunk of 512 depths into a
//      panel of contiguous tiles kept in L1 across the task's input blocks, as the bf16 rows.
//      (Codes turned into bf16 weights would run at the bf16 rate with no per-block scaling, but
//      bf16-rounded inputs move the prompt pass's logits by more than the exact path allows; the
//      digits keep 15 bits.)
//
// Without AMX, each 16 x 16 result tile of codes is sixteen vectors: vpdpbusd of one weight row's
// quad of depths, broadcast, with a row of the input tile, in the same layouts; 8-bit codes whose
// rows spread over enough cache sets are broadcast from where they are stored, without a panel. A
// last block of at most eight inputs has their hi and lo digits side by side in one tile, so it
// costs half a block; one of at most three inputs is multiplied along the depth instead, a row's
// codes with each input's digits (145 inputs: the last alone had cost a sixth more than 144
// inputs, then half a block, now a fraction of that). bf16 weights
// without AMX have their own kernel on vdpbf16ps (GemmAvx512.cpp), which reads the inputs as
// packBf16 lays them out here.
//
// Two uses spare the pool passes of their own: a SwiGLU pair's tasks each make a tile of both
// weights and then the activation over it, and the caller's rows can be made (a residual add and
// a norm) block by block in the pass that lays the inputs out.
#include "asr/kernels/Kernels.h"

#include "asr/FloatBuffer.h"
#include "asr/ThreadPool.h"
#include "asr/kernels/DotBytesAvx512.h"
#include "asr/kernels/TransposeAvx512.h"

#include <cpuid.h>
#include <immintrin.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <numeric>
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

} // namespace

void packInputsBf16(const float* X, int n, int K, uint16_t* out, ThreadPool& pool) {
    const size_t pieces = static_cast<size_t>((n + kIn - 1) / kIn) * (K / kBf16Depth);
    pool.parallelFor(pieces, [&](size_t pb, size_t pe, unsigned) { packBf16(X, n, K, out, pb, pe); });
}

namespace {

__attribute__((target("avx512f,avx512bw,avx512vl"))) inline __m512i join4(const __m128i* h) {
    __m512i v = _mm512_castsi128_si512(h[0]);
    v = _mm512_inserti32x4(v, h[1], 1);
    v = _mm512_inserti32x4(v, h[2], 2);
    return _mm512_inserti32x4(v, h[3], 3);
}

// Whether input block `blk` of n inputs is a short last one the VNNI product (without tiles) takes
// merged: at most eight inputs, whose hi and lo digits share one tile (see packDigits).
inline bool mergedBlock(int blk, int n, bool tiles) { return !tiles && n - blk * kIn <= kIn / 2; }

// Inputs as digits: per block of 16 inputs and 64 depths, the hi tile then the lo tile (16 rows of
// depth quads x 16 inputs x 4 bytes each), and per input the step and the plain sum of the block.
// A merged block (mergedBlock) holds its inputs' hi quads in lanes 0-7 of one tile and their lo
// quads in lanes 8-15, so the VNNI product spends one instruction per row and quad on it, not two.
__attribute__((target("avx512f,avx512bw,avx512vl"))) void
packDigits(const float* X, int n, int K, bool tiles, int8_t* digits, float* steps, float* sums, size_t pb, size_t pe) {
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
        if (mergedBlock(blk, n, tiles)) {
            for (int j = 0; j < kIn / 2; ++j) hiRows[kIn / 2 + j] = loRows[j];
            storeTransposed16(hiRows, dst, 16);
            continue;
        }
        storeTransposed16(hiRows, dst, 16);
        storeTransposed16(loRows, dst + 256, 16);
    }
}

// Block `acc` (16 outputs x 16 inputs, row-major; plus `more`, the same, unless null) into Y rows
// [in0, in0 + nIn), columns [out0, out0 + nOut), plus bias (at out0, or null). A whole block goes
// straight from the transpose into Y.
__attribute__((target("avx512f,avx512bw,avx512vl"))) void storeBlock(const float* acc, const float* more, float* Y,
                                                                     size_t rows, int in0, int nIn, int out0, int nOut,
                                                                     const float* bias) {
    __m512 v[16];
    for (int o = 0; o < 16; ++o) {
        v[o] = _mm512_loadu_ps(acc + 16 * o);
        if (more) v[o] = _mm512_add_ps(v[o], _mm512_loadu_ps(more + 16 * o));
        if (bias && o < nOut) v[o] = _mm512_add_ps(v[o], _mm512_set1_ps(bias[out0 + o]));
    }
    float* const out = Y + static_cast<size_t>(in0) * rows + out0;
    if (nIn == 16 && nOut == 16) {
        storeTransposed16(v, out, rows);
        return;
    }
    alignas(64) float t[16 * 16];
    storeTransposed16(v, t, 16);
    const __mmask16 mask = static_cast<__mmask16>(nOut >= 16 ? 0xffff : (1u << nOut) - 1);
    for (int j = 0; j < nIn; ++j)
        _mm512_mask_storeu_ps(out + static_cast<size_t>(j) * rows, mask, _mm512_load_ps(t + 16 * j));
}

// Where a task's weight rows come from: `rows` real ones of 32 (the rest read as zero), row r at
// data + r * stride, `stepBytes` stored bytes per 32 depths (bf16 values, 8-bit or 4-bit codes).
struct PanelSource {
    const LinearWeight* w;
    int r0, rows;
    const uint8_t* data;
    size_t stride, stepBytes;
};

// Asks for the stored bytes of depth steps [s0, s1) of rows [ra, rb) into L2 ahead of their use.
inline void prefetchSteps(const PanelSource& src, int ra, int rb, int s0, int s1) {
    for (int r = ra; r < std::min(rb, src.rows); ++r) {
        const uint8_t* row = src.data + static_cast<size_t>(r) * src.stride;
        for (size_t at = s0 * src.stepBytes; at < s1 * src.stepBytes; at += 64) _mm_prefetch(row + at, _MM_HINT_T1);
    }
}

// Depth steps [s0, s1) of bf16 weight rows as the tiles read them: per step, two tiles of 16 rows
// x 32 values (rows 0-15, then 16-31), one after the other. Contiguous tiles load at the full
// rate; tiles read from the stored rows, 2 KiB or more apart, fall into a few cache sets.
__attribute__((target("avx512f,avx512bw,avx512vl"))) void panelFromBf16(const PanelSource& src, int s0, int s1,
                                                                        uint16_t* panel) {
    for (int r = 0; r < kRows; ++r) {
        uint16_t* o = panel + (r / 16) * 512 + (r % 16) * 32;
        if (r >= src.rows) {
            for (int s = s0; s < s1; ++s) _mm512_store_si512(o + (s - s0) * 1024, _mm512_setzero_si512());
            continue;
        }
        const uint16_t* row = reinterpret_cast<const uint16_t*>(src.data + static_cast<size_t>(r) * src.stride);
        for (int s = s0; s < s1; ++s) _mm512_store_si512(o + (s - s0) * 1024, _mm512_loadu_si512(row + s * 32));
    }
}

// `steps` depth steps of a panel's two weight tiles over one or two input blocks of bf16 (b0, b1): the result tiles
// c[4][256] (a0 b0, a0 b1, a1 b0, a1 b1) start from zero where `first`, else from c, and go back to c. A lone block
// (b0) sums its even and odd steps in the places of b0 and b1, so four products are in flight as with two blocks.
template <bool Two>
__attribute__((target("amx-tile,amx-bf16"))) void bf16Chunk(const uint16_t* panel, const uint16_t* b0,
                                                            const uint16_t* b1, int steps, bool first, float* c) {
    if (first) {
        _tile_zero(0);
        _tile_zero(1);
        _tile_zero(2);
        _tile_zero(3);
    } else {
        _tile_loadd(0, c, 64);
        _tile_loadd(1, c + 256, 64);
        _tile_loadd(2, c + 512, 64);
        _tile_loadd(3, c + 768, 64);
    }
    constexpr size_t stepElems = 1024;
    if constexpr (Two) {
        for (int s = 0; s < steps; ++s) {
            const uint16_t* a = panel + static_cast<size_t>(s) * stepElems;
            _tile_loadd(4, a, 64);
            _tile_loadd(6, b0 + static_cast<size_t>(s) * 512, 64);
            _tile_dpbf16ps(0, 4, 6);
            _tile_loadd(7, b1 + static_cast<size_t>(s) * 512, 64);
            _tile_dpbf16ps(1, 4, 7);
            _tile_loadd(5, a + 512, 64);
            _tile_dpbf16ps(2, 5, 6);
            _tile_dpbf16ps(3, 5, 7);
        }
    } else {
        for (int s = 0; s < steps; s += 2) {
            const uint16_t* a = panel + static_cast<size_t>(s) * stepElems;
            _tile_loadd(4, a, 64);
            _tile_loadd(5, a + 512, 64);
            _tile_loadd(6, b0 + static_cast<size_t>(s) * 512, 64);
            _tile_dpbf16ps(0, 4, 6);
            _tile_dpbf16ps(2, 5, 6);
            if (s + 1 < steps) {
                _tile_loadd(7, b0 + static_cast<size_t>(s + 1) * 512, 64);
                _tile_loadd(4, a + stepElems, 64);
                _tile_dpbf16ps(1, 4, 7);
                _tile_loadd(5, a + stepElems + 512, 64);
                _tile_dpbf16ps(3, 5, 7);
            }
        }
    }
    _tile_stored(0, c, 64);
    _tile_stored(1, c + 256, 64);
    _tile_stored(2, c + 512, 64);
    _tile_stored(3, c + 768, 64);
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

// A panel's two 16-row tiles of 8-bit codes over one input block of digits, blocks [b0, b1) of 64
// depths (the panel holding just those, from its start): acc[32][16] (zeroed first where `first`)
// += sum over the blocks of step * scale * (codes . digits) + bias * block sum.
// scales, biases: [groups][32 rows] as fp32. The sums of a block are scaled while the tiles
// multiply the next one.
__attribute__((target("amx-tile,amx-int8,avx512f,avx512bw,avx512vl"))) void
int8Tiles(const uint8_t* panel, const int8_t* digits, const float* steps, const float* sums, int b0, int b1,
          int perGroup, const float* scales, const float* biases, bool first, float* acc) {
    alignas(64) int32_t c[2][4 * 256];
    if (first)
        for (int r = 0; r < kRows; ++r) _mm512_store_ps(acc + 16 * r, _mm512_setzero_ps());
    panel -= static_cast<size_t>(b0) * 2 * kTileBytes;
    for (int b = b0; b <= b1; ++b) {
        if (b < b1) {
            const int8_t* d = digits + static_cast<size_t>(b) * 2 * kTileBytes;
            _tile_loadd(4, panel + static_cast<size_t>(b) * 2 * kTileBytes, 64);
            _tile_loadd(5, panel + static_cast<size_t>(b) * 2 * kTileBytes + kTileBytes, 64);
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
        if (b > b0) {
            const int p = b - 1, g = p / perGroup;
            rescaleBlock(c[p & 1], _mm512_load_ps(steps + static_cast<size_t>(p) * kIn),
                         _mm512_load_ps(sums + static_cast<size_t>(p) * kIn), scales + g * kRows, biases + g * kRows,
                         acc);
        }
        if (b < b1) {
            int32_t* cb = c[b & 1];
            _tile_stored(0, cb, 64);
            _tile_stored(1, cb + 256, 64);
            _tile_stored(2, cb + 512, 64);
            _tile_stored(3, cb + 768, 64);
        }
    }
}

// Where the VNNI product reads a task's 8-bit codes: row r's codes of block b (64 depths) at
// base + (r / 16) * halfStride + (r % 16) * rowStride + b * blockStride. The panel (rows 64 bytes
// apart in tiles of 16, blocks of 2 KiB counted from its first block), or the stored rows as they
// are (see codeSource).
struct CodeRows {
    const uint8_t* base;
    size_t rowStride, halfStride, blockStride;
};

// int8Tiles on AVX512-VNNI: eight weight rows at a time, their hi and lo sums in registers.
__attribute__((target("avx512f,avx512bw,avx512vl,avx512vnni"))) void
int8RowsVector(const CodeRows& codes, const int8_t* digits, const float* steps, const float* sums, int b0, int b1,
               int perGroup, const float* scales, const float* biases, bool first, float* acc, int rowsFrom,
               int rowsTo) {
    const size_t stride = codes.rowStride;
    for (int r8 = rowsFrom; r8 < rowsTo; r8 += 8) {
        const uint8_t* a = codes.base + (r8 / 16) * codes.halfStride + (r8 % 16) * stride;
        __m512 total[8];
#pragma GCC unroll 8
        for (int o = 0; o < 8; ++o) total[o] = first ? _mm512_setzero_ps() : _mm512_load_ps(acc + 16 * (r8 + o));
        for (int b = b0; b < b1; ++b) {
            const int8_t* d = digits + static_cast<size_t>(b) * 2 * kTileBytes;
            __m512i hi[8], lo[8];
#pragma GCC unroll 8
            for (int o = 0; o < 8; ++o) hi[o] = lo[o] = _mm512_setzero_si512();
            for (int kq = 0; kq < 16; ++kq) {
                const __m512i dh = _mm512_load_si512(d + kq * 64), dl = _mm512_load_si512(d + kTileBytes + kq * 64);
                const uint8_t* ap = a + static_cast<size_t>(b) * codes.blockStride + kq * 4;
#pragma GCC unroll 8
                for (int o = 0; o < 8; ++o) {
                    int32_t quad;
                    std::memcpy(&quad, ap + o * stride, 4);
                    const __m512i w = _mm512_set1_epi32(quad);
                    hi[o] = dpbusd(hi[o], w, dh);
                    lo[o] = dpbusd(lo[o], w, dl);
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

// int8RowsVector on a merged block (packDigits): eight weight rows at a time, one vpdpbusd per row
// and quad summing the hi digits of up to eight inputs in lanes 0-7 and their lo digits in lanes
// 8-15. Lanes 0-7 of acc's rows get the same values int8RowsVector gives, by the same operations.
__attribute__((target("avx512f,avx512bw,avx512vl,avx512vnni,fma"))) void
int8RowsMerged(const CodeRows& codes, const int8_t* digits, const float* steps, const float* sums, int b0, int b1,
               int perGroup, const float* scales, const float* biases, bool first, float* acc, int rowsFrom,
               int rowsTo) {
    const size_t stride = codes.rowStride;
    for (int r8 = rowsFrom; r8 < rowsTo; r8 += 8) {
        const uint8_t* a = codes.base + (r8 / 16) * codes.halfStride + (r8 % 16) * stride;
        __m256 total[8];
#pragma GCC unroll 8
        for (int o = 0; o < 8; ++o) total[o] = first ? _mm256_setzero_ps() : _mm256_load_ps(acc + 16 * (r8 + o));
        for (int b = b0; b < b1; ++b) {
            const int8_t* d = digits + static_cast<size_t>(b) * 2 * kTileBytes;
            __m512i both[8];
#pragma GCC unroll 8
            for (int o = 0; o < 8; ++o) both[o] = _mm512_setzero_si512();
            for (int kq = 0; kq < 16; ++kq) {
                const __m512i dq = _mm512_load_si512(d + kq * 64);
                const uint8_t* ap = a + static_cast<size_t>(b) * codes.blockStride + kq * 4;
#pragma GCC unroll 8
                for (int o = 0; o < 8; ++o) {
                    int32_t quad;
                    std::memcpy(&quad, ap + o * stride, 4);
                    both[o] = dpbusd(both[o], _mm512_set1_epi32(quad), dq);
                }
            }
            const __m256 step = _mm256_load_ps(steps + static_cast<size_t>(b) * kIn);
            const __m256 sum = _mm256_load_ps(sums + static_cast<size_t>(b) * kIn);
            const int g = b / perGroup;
#pragma GCC unroll 8
            for (int o = 0; o < 8; ++o) {
                const __m256i hi = _mm512_castsi512_si256(both[o]), lo = _mm512_extracti64x4_epi64(both[o], 1);
                const __m256i v = _mm256_add_epi32(_mm256_slli_epi32(hi, 7), lo);
                total[o] = _mm256_fmadd_ps(_mm256_cvtepi32_ps(v),
                                           _mm256_mul_ps(step, _mm256_set1_ps(scales[g * kRows + r8 + o])), total[o]);
                total[o] = _mm256_fmadd_ps(sum, _mm256_set1_ps(biases[g * kRows + r8 + o]), total[o]);
            }
        }
#pragma GCC unroll 8
        for (int o = 0; o < 8; ++o) {
            _mm256_store_ps(acc + 16 * (r8 + o), total[o]);
            _mm256_store_ps(acc + 16 * (r8 + o) + 8, _mm256_setzero_ps());
        }
    }
}

// The sum of each of 16 vectors' lanes, v[r] into lane r of the result. Each level adds lanes of
// two vectors and interleaves them: after the second, lane 4k + m of b[i] sums 128-bit lane k of
// v[4i + m]; the last two fold the four 128-bit lanes, so lane r ends with all of v[r].
__attribute__((target("avx512f,avx512bw,avx512vl"), always_inline)) inline __m512i laneSums16(__m512i v[16]) {
    __m512i a[8], b[4], c[2];
#pragma GCC unroll 8
    for (int i = 0; i < 8; ++i)
        a[i] = _mm512_add_epi32(_mm512_unpacklo_epi32(v[2 * i], v[2 * i + 1]),
                                _mm512_unpackhi_epi32(v[2 * i], v[2 * i + 1]));
#pragma GCC unroll 4
    for (int i = 0; i < 4; ++i)
        b[i] = _mm512_add_epi32(_mm512_unpacklo_epi64(a[2 * i], a[2 * i + 1]),
                                _mm512_unpackhi_epi64(a[2 * i], a[2 * i + 1]));
#pragma GCC unroll 2
    for (int i = 0; i < 2; ++i)
        c[i] = _mm512_add_epi32(_mm512_shuffle_i32x4(b[2 * i], b[2 * i + 1], 0x88),
                                _mm512_shuffle_i32x4(b[2 * i], b[2 * i + 1], 0xdd));
    return _mm512_add_epi32(_mm512_shuffle_i32x4(c[0], c[1], 0x88), _mm512_shuffle_i32x4(c[0], c[1], 0xdd));
}

// int8RowsMerged for a merged block of at most kFewInputs inputs: sixteen weight rows at a time,
// each row's codes of a block multiplied with each input's digits along the depth (two vpdpbusd a
// row and input instead of one a row and quad), the row sums gathered into lanes (a row to a
// lane). Each (row, input) gets the same integer sum and then the same float operations as in
// int8RowsVector, so the outputs are the same.
constexpr int kFewInputs = 3;
static_assert(kFewInputs <= kIn / 2, "a block of few inputs is laid out merged (packDigits)");
constexpr int kFewMaxBlocks = 8; // blocks a call takes at most: a chunk's
__attribute__((target("avx512f,avx512bw,avx512vl,avx512vnni,fma"))) void
int8RowsFew(const CodeRows& codes, const int8_t* digits, const float* steps, const float* sums, int b0, int b1,
            int perGroup, const float* scales, const float* biases, bool first, float* acc, int rowsFrom, int rowsTo,
            int inputs) {
    // Each input's hi and lo digits of every block, in depth order (lane q of the merged tile
    // holds depth quad q's digits of input j at dword 16 q + j, its lo digits at 16 q + j + 8).
    __m512i hiDigits[kFewMaxBlocks][kFewInputs], loDigits[kFewMaxBlocks][kFewInputs];
    // 16 l in lane l: a tile's depth quads (16 dwords apart), as acc's rows (16 floats apart).
    const __m512i by16 = _mm512_setr_epi32(0, 16, 32, 48, 64, 80, 96, 112, 128, 144, 160, 176, 192, 208, 224, 240);
    for (int b = b0; b < b1; ++b)
        for (int j = 0; j < inputs; ++j) {
            const int8_t* tile = digits + static_cast<size_t>(b) * 2 * kTileBytes;
            hiDigits[b - b0][j] = _mm512_i32gather_epi32(_mm512_add_epi32(by16, _mm512_set1_epi32(j)), tile, 4);
            loDigits[b - b0][j] = _mm512_i32gather_epi32(_mm512_add_epi32(by16, _mm512_set1_epi32(j + 8)), tile, 4);
        }
    const size_t stride = codes.rowStride;
    for (int r16 = rowsFrom; r16 < rowsTo; r16 += 16) {
        const uint8_t* a = codes.base + (r16 / 16) * codes.halfStride;
        for (int j = 0; j < inputs; ++j) {
            float* const out = acc + 16 * r16 + j;
            __m512 total = first ? _mm512_setzero_ps() : _mm512_i32gather_ps(by16, out, 4);
            for (int b = b0; b < b1; ++b) {
                __m512i v[16];
#pragma GCC unroll 16
                for (int o = 0; o < 16; ++o) {
                    const __m512i c = _mm512_loadu_si512(a + o * stride + static_cast<size_t>(b) * codes.blockStride);
                    const __m512i hi = dpbusd(_mm512_setzero_si512(), c, hiDigits[b - b0][j]);
                    const __m512i lo = dpbusd(_mm512_setzero_si512(), c, loDigits[b - b0][j]);
                    v[o] = _mm512_add_epi32(_mm512_slli_epi32(hi, 7), lo);
                }
                const int g = b / perGroup;
                const __m512 step = _mm512_set1_ps(steps[static_cast<size_t>(b) * kIn + j]);
                const __m512 sum = _mm512_set1_ps(sums[static_cast<size_t>(b) * kIn + j]);
                total = _mm512_fmadd_ps(_mm512_cvtepi32_ps(laneSums16(v)),
                                        _mm512_mul_ps(step, _mm512_loadu_ps(scales + g * kRows + r16)), total);
                total = _mm512_fmadd_ps(sum, _mm512_loadu_ps(biases + g * kRows + r16), total);
            }
            _mm512_i32scatter_ps(out, by16, total, 4);
        }
    }
}

// How the VNNI product reads a task's 8-bit codes: from a panel, or where they are stored, which
// spares the copy. Stored rows are read where the task has all its rows and they are spread over
// enough cache sets that the lines of a chunk stay in L1 (48 KiB, 12 ways of 64 sets) while its
// input blocks pass over them: all 32 rows at once where rows fall into at least four sets per
// block, 16 at a time where they fall into two (rows an odd multiple of 2 KiB apart, as in
// products 2048 or 6144 deep: 8 lines a set, beside the blocks of digits); rows a multiple of
// 4 KiB apart share too few.
enum class CodeSource { panel, stored, storedHalves };
CodeSource codeSource(const LinearWeight& w, int rows) {
    const size_t lines = w.rowBytes() / 64;
    if (w.bits() != 8 || rows != kRows || w.rowBytes() % 64 != 0) return CodeSource::panel;
    const size_t shared = std::gcd(lines, size_t{64});
    return shared <= 16 ? CodeSource::stored : shared == 32 ? CodeSource::storedHalves : CodeSource::panel;
}

// Blocks [b0, b1) of 64 depths of a task's codes as the tiles read them: per block two tiles of 16 rows
// x 64 codes (rows 0-15, then 16-31), one after the other (rows past the real ones zero); 4-bit
// codes widened to bytes. Contiguous tiles load at the full rate, where tiles read from the stored
// rows (1 KiB or more apart) fall into a few cache sets.
__attribute__((target("avx512f,avx512bw,avx512vl"))) void codePanel(const LinearWeight& w, int r0, int rows, int b0,
                                                                    int b1, uint8_t* panel) {
    const __m512i low = _mm512_set1_epi16(0x000f), high = _mm512_set1_epi16(0x00f0);
    for (int r = 0; r < kRows; ++r) {
        uint8_t* o = panel + (r / 16) * kTileBytes + (r % 16) * 64;
        const uint8_t* src = r < rows ? w.rowData(r0 + r) : nullptr;
        for (int b = b0; b < b1; ++b) {
            __m512i v = _mm512_setzero_si512();
            if (src && w.bits() == 8) {
                v = _mm512_loadu_si512(src + b * 64);
            } else if (src) {
                // Byte j holds codes 2j (low nibble) and 2j + 1: each becomes a 16-bit lane [2j | 2j + 1].
                const __m512i c =
                    _mm512_cvtepu8_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + b * 32)));
                v = _mm512_or_si512(_mm512_and_si512(c, low), _mm512_slli_epi16(_mm512_and_si512(c, high), 4));
            }
            _mm512_store_si512(o + static_cast<size_t>(b - b0) * 2 * kTileBytes, v);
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

namespace {

// Depth steps of 32 per chunk of bf16 weights, blocks of 64 per chunk of codes: the chunk of a
// task's panel (32 rows x 256 bf16 values or 512 codes, 16 KiB) stays in L1 across all the task's
// input blocks, which stream from L2 past it.
constexpr int kChunkSteps = 8;
static_assert(kChunkSteps <= kFewMaxBlocks, "int8RowsFew holds the digits of a chunk's blocks");
// Pieces of the tasks per thread: each piece is a run of consecutive tasks, so a task knows the
// rows its successor will read and fetches them ahead.
constexpr size_t kPiecesPerThread = 4;

// Tasks: (group of input blocks, target, 32-row tile), the row tiles of one group after another.
// The inputs are split into groups where the row tiles alone would leave threads idle, and where
// a group's inputs would not stay in L2 (2 MiB) while its row tiles run over them.
struct TaskPlan {
    std::vector<size_t> firstTile; // per target, then the row tiles of a group
    int groups, blocksPerGroup;
    size_t tasks() const { return firstTile.back() * groups; }
};

TaskPlan planTasks(const MatvecTarget* targets, size_t count, int inBlocks, int K, int threads) {
    TaskPlan plan;
    plan.firstTile.assign(count + 1, 0);
    for (size_t i = 0; i < count; ++i)
        plan.firstTile[i + 1] = plan.firstTile[i] + static_cast<size_t>((targets[i].w->rows() + kRows - 1) / kRows);
    const size_t rowTiles = plan.firstTile[count];
    const int inL2 = std::max(2, static_cast<int>((size_t{1} << 21) / (static_cast<size_t>(kIn) * K * 2)));
    int groups = (inBlocks + inL2 - 1) / inL2;
    while (groups < inBlocks && rowTiles * groups < 3u * threads) ++groups;
    // An even count, so blocks pair up the same way (2j, 2j + 1) however the inputs are grouped,
    // and every output is summed in the same order by matmul and matmulMany.
    plan.blocksPerGroup = (inBlocks + groups - 1) / groups;
    plan.blocksPerGroup += plan.blocksPerGroup % 2;
    plan.groups = (inBlocks + plan.blocksPerGroup - 1) / plan.blocksPerGroup;
    return plan;
}

// Stores the results of input blocks [blk0, blk1) for rows [r0, r1): per pair of blocks as
// bf16Chunk's c (a lone last block's two sums added), or where `pairs` is false per block (1024
// floats apart) as the code kernels' acc[32][16].
void storeResults(const float* acc, bool pairs, float* Y, const LinearWeight& w, int n, int r0, int r1, int blk0,
                  int blk1) {
    for (int blk = blk0; blk < blk1; ++blk) {
        const int at = blk - blk0;
        const bool lone = pairs && at % 2 == 0 && blk + 1 == blk1;
        const float* c = pairs ? acc + (at / 2) * 1024 + (at % 2) * 256 : acc + at * 1024;
        const int nIn = std::min(kIn, n - blk * kIn);
        for (int half = 0; half < 2 && r0 + 16 * half < r1; ++half) {
            const float* h = c + half * (pairs ? 512 : 256);
            storeBlock(h, lone ? h + 256 : nullptr, Y, static_cast<size_t>(w.rows()), blk * kIn, nIn, r0 + 16 * half,
                       std::min(16, r1 - r0 - 16 * half), w.bias());
        }
    }
}

// A task's bf16 weight rows over input blocks [blk0, blk1) of bf16 inputs, chunk by chunk of
// depth: each chunk's panel is built just before the input blocks run over it, while the rows the
// next chunk (or the next task, `next`, where there is one) will read are fetched into L2. The
// results per pair of blocks in acc (1024 floats a pair).
void bf16Product(const PanelSource& src, const PanelSource* next, const uint16_t* inputs, int depthSteps, int blk0,
                 int blk1, uint16_t* panel, float* acc) {
    const size_t blockElems = static_cast<size_t>(depthSteps) * 512;
    const int chunk = kChunkSteps;
    const int pairs = (blk1 - blk0 + 1) / 2;
    for (int s0 = 0; s0 < depthSteps; s0 += chunk) {
        const int s1 = std::min(depthSteps, s0 + chunk);
        // The rows fetched while this chunk runs: the next chunk's, or the first of the next task.
        const PanelSource* ahead = s1 < depthSteps ? &src : next;
        const int a0 = s1 < depthSteps ? s1 : 0, a1 = std::min(depthSteps, a0 + chunk);
        panelFromBf16(src, s0, s1, panel);
        for (int pair = 0; pair < pairs; ++pair) {
            if (ahead) prefetchSteps(*ahead, pair * kRows / pairs, (pair + 1) * kRows / pairs, a0, a1);
            const int blk = blk0 + 2 * pair;
            const uint16_t* b0 = inputs + blk * blockElems + static_cast<size_t>(s0) * 512;
            float* c = acc + pair * 1024;
            if (blk + 1 < blk1)
                bf16Chunk<true>(panel, b0, b0 + blockElems, s1 - s0, s0 == 0, c);
            else
                bf16Chunk<false>(panel, b0, nullptr, s1 - s0, s0 == 0, c);
        }
    }
}

// One task of codes, chunk by chunk of depth as bf16Product: each chunk's codes as the tiles read
// them, run over every input block with the groups' scales and biases, each block's sums in acc
// (1024 floats a block), while the rows of the next chunk or task are fetched into L2.
void codesTask(const PanelSource& src, const PanelSource* next, bool tiles, const uint8_t* digits, const float* steps,
               const float* sums, int blocks, int n, int blk0, int blk1, uint8_t* panel, float* acc,
               WorkerScratch& scratch) {
    const LinearWeight& w = *src.w;
    const int groupsPerRow = w.groupsPerRow();
    float* const sc = scratch.floats(ScratchSlot::scales, 2 * static_cast<size_t>(kRows) * groupsPerRow);
    float* const bi = sc + static_cast<size_t>(kRows) * groupsPerRow;
    for (int r = 0; r < kRows; ++r)
        for (int g = 0; g < groupsPerRow; ++g) {
            const bool real = r < src.rows;
            sc[g * kRows + r] = real ? w.scale(src.r0 + r, g) : 0.0f;
            bi[g * kRows + r] = real ? w.groupBias(src.r0 + r, g) : 0.0f;
        }
    const int perGroup = w.groupSize() / kCodeDepth, chunk = kChunkSteps, count = blk1 - blk0;
    const int depthSteps = blocks * 2;
    // Without tiles, 8-bit codes are read where they are stored where they can be: copying them
    // into a panel first costs as much as a tenth of the product.
    const CodeSource source = tiles ? CodeSource::panel : codeSource(w, src.rows);
    const CodeRows storedRows{src.data, w.rowBytes(), 16 * w.rowBytes(), kCodeDepth};
    const int rowRuns = source == CodeSource::storedHalves ? 2 : 1, runRows = kRows / rowRuns;
    for (int b0 = 0; b0 < blocks; b0 += chunk) {
        const int b1 = std::min(blocks, b0 + chunk);
        const PanelSource* ahead = b1 < blocks ? &src : next;
        const int a0 = b1 < blocks ? 2 * b1 : 0, a1 = std::min(depthSteps, a0 + 2 * chunk);
        if (source == CodeSource::panel) codePanel(w, src.r0, src.rows, b0, b1, panel);
        // The panel as CodeRows: rows 64 bytes apart in tiles of 16, blocks of 2 KiB from b0.
        const CodeRows codes = source != CodeSource::panel ? storedRows
                                                           : CodeRows{panel - static_cast<size_t>(b0) * 2 * kTileBytes,
                                                                      64, kTileBytes, 2 * kTileBytes};
        // Each run of rows over every input block, its lines in L1 the while.
        for (int run = 0; run < rowRuns; ++run)
            for (int blk = blk0; blk < blk1; ++blk) {
                const int at = blk - blk0, turn = run * count + at, turns = rowRuns * count;
                if (ahead) prefetchSteps(*ahead, turn * kRows / turns, (turn + 1) * kRows / turns, a0, a1);
                const size_t in = static_cast<size_t>(blk) * blocks;
                const int8_t* const d = reinterpret_cast<const int8_t*>(digits) + in * 2 * kTileBytes;
                const float *st = steps + in * kIn, *su = sums + in * kIn;
                if (tiles) {
                    int8Tiles(panel, d, st, su, b0, b1, perGroup, sc, bi, b0 == 0, acc + at * 1024);
                    continue;
                }
                const int inputs = std::min(kIn, n - blk * kIn);
                if (inputs <= kFewInputs)
                    int8RowsFew(codes, d, st, su, b0, b1, perGroup, sc, bi, b0 == 0, acc + at * 1024, run * runRows,
                                (run + 1) * runRows, inputs);
                else
                    (mergedBlock(blk, n, false) ? int8RowsMerged : int8RowsVector)(codes, d, st, su, b0, b1, perGroup,
                                                                                   sc, bi, b0 == 0, acc + at * 1024,
                                                                                   run * runRows, (run + 1) * runRows);
            }
    }
}

} // namespace

bool matmulManyFast(const MatvecTarget* targets, size_t count, const float* X, int n, bool tiles, ThreadPool& pool,
                    bool swiGlu, const RowMaker* makeRows) {
    if (count == 0 || n <= 0) return true;
    if (swiGlu && (count != 2 || targets[1].w->rows() != targets[0].w->rows())) return false;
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
    // The inputs as the tiles read them, kept in the pool's scratch between calls.
    WorkerScratch& own = pool.scratch();
    const int depthSteps = codes ? K / kCodeDepth : K / kBf16Depth;
    const size_t tilesPerBlock = static_cast<size_t>(depthSteps) * (codes ? 2 : 1);
    uint8_t* const inputs = reinterpret_cast<uint8_t*>(
        own.floats(ScratchSlot::inputs, static_cast<size_t>(inBlocks) * tilesPerBlock * kTileBytes / sizeof(float)));
    float* const steps =
        codes ? own.floats(ScratchSlot::inputSteps, static_cast<size_t>(inBlocks) * depthSteps * kIn) : nullptr;
    float* const sums =
        codes ? own.floats(ScratchSlot::inputSums, static_cast<size_t>(inBlocks) * depthSteps * kIn) : nullptr;
    const auto pack = [&](size_t pb, size_t pe) {
        if (codes)
            packDigits(X, n, K, tiles, reinterpret_cast<int8_t*>(inputs), steps, sums, pb, pe);
        else
            packBf16(X, n, K, reinterpret_cast<uint16_t*>(inputs), pb, pe);
    };
    if (makeRows)
        // Each block of 16 inputs made, then laid out, by one thread.
        pool.parallelFor(
            static_cast<size_t>(inBlocks),
            [&](size_t bb, size_t be, unsigned) {
                for (size_t blk = bb; blk < be; ++blk) {
                    const int i0 = static_cast<int>(blk) * kIn;
                    (*makeRows)(i0, std::min(n, i0 + kIn));
                    pack(blk * depthSteps, (blk + 1) * depthSteps);
                }
            },
            static_cast<size_t>(inBlocks));
    else
        pool.parallelFor(static_cast<size_t>(inBlocks) * depthSteps,
                         [&](size_t pb, size_t pe, unsigned) { pack(pb, pe); });

    // With swiGlu the tasks are the first target's row tiles, each run on both weights.
    const TaskPlan plan = planTasks(targets, swiGlu ? 1 : count, inBlocks, K, static_cast<int>(pool.size()));
    const size_t tasks = plan.tasks(), rowTiles = plan.firstTile.back();
    pool.parallelFor(
        tasks,
        [&](size_t tb, size_t te, unsigned worker) {
            WorkerScratch& scratch = pool.scratch(worker);
            if (tiles) configureTiles();
            float* const acc =
                scratch.floats(ScratchSlot::accumulators, static_cast<size_t>(plan.blocksPerGroup) * 1024);
            uint16_t* const panel = reinterpret_cast<uint16_t*>(scratch.floats(ScratchSlot::panel, kChunkSteps * 512));
            const size_t stepBytes = form == Form::bf16     ? 2 * kBf16Depth
                                     : form == Form::codes8 ? kBf16Depth
                                                            : kBf16Depth / 2;
            // The stored rows of target ti's 32-row tile at r0 (4-bit codes still packed).
            const auto sourceOf = [&](size_t ti, int r0) {
                const LinearWeight& w = *targets[ti].w;
                return PanelSource{&w, r0, std::min(kRows, w.rows() - r0), w.rowData(r0), w.rowBytes(), stepBytes};
            };
            const auto rowsOf = [&](size_t task, size_t& ti) {
                const size_t tile = task % rowTiles;
                ti = static_cast<size_t>(std::upper_bound(plan.firstTile.begin(), plan.firstTile.end(), tile) -
                                         plan.firstTile.begin()) -
                     1;
                return sourceOf(ti, static_cast<int>(tile - plan.firstTile[ti]) * kRows);
            };
            // One tile's product over blocks [blk0, blk1) into target ti's rows, the rows of
            // `ahead` fetched meanwhile.
            const auto runTile = [&](const PanelSource& src, const PanelSource* ahead, size_t ti, int blk0, int blk1) {
                if (codes)
                    codesTask(src, ahead, tiles, inputs, steps, sums, depthSteps, n, blk0, blk1,
                              reinterpret_cast<uint8_t*>(panel), acc, scratch);
                else
                    bf16Product(src, ahead, reinterpret_cast<const uint16_t*>(inputs), depthSteps, blk0, blk1, panel,
                                acc);
                storeResults(acc, !codes, targets[ti].y, *src.w, n, src.r0, src.r0 + src.rows, blk0, blk1);
            };
            size_t ti = 0;
            for (size_t task = tb; task < te; ++task) {
                const PanelSource src = rowsOf(task, ti);
                const int group = static_cast<int>(task / rowTiles);
                const int blk0 = group * plan.blocksPerGroup, blk1 = std::min(inBlocks, blk0 + plan.blocksPerGroup);
                size_t nextTarget = ti;
                const PanelSource next = task + 1 < te ? rowsOf(task + 1, nextTarget) : PanelSource{};
                const PanelSource* ahead = task + 1 < te ? &next : nullptr;
                if (!swiGlu) {
                    runTile(src, ahead, ti, blk0, blk1);
                    continue;
                }
                // The same rows of the second weight, then silu(first) * second over the tile.
                const PanelSource second = sourceOf(1, src.r0);
                runTile(src, &second, 0, blk0, blk1);
                runTile(second, ahead, 1, blk0, blk1);
                const size_t rows = static_cast<size_t>(src.w->rows());
                for (int i = blk0 * kIn; i < std::min(n, blk1 * kIn); ++i)
                    siluGateRange(targets[0].y + i * rows + src.r0, targets[1].y + i * rows + src.r0,
                                  static_cast<size_t>(src.rows));
            }
            if (tiles) releaseTiles();
        },
        std::min(tasks, static_cast<size_t>(pool.size()) * kPiecesPerThread));
    return true;
}

void reserveScratchFast(const LinearWeight& w, int n, bool tiles, ThreadPool& pool) {
    Form form;
    if (n <= 1 || !formOf(w, tiles, form)) return;
    const bool codes = form != Form::bf16;
    const size_t K = static_cast<size_t>(w.cols());
    const size_t inBlocks = (static_cast<size_t>(n) + kIn - 1) / kIn;
    const size_t depthSteps = codes ? K / kCodeDepth : K / kBf16Depth;
    WorkerScratch& own = pool.scratch();
    own.floats(ScratchSlot::inputs, inBlocks * depthSteps * (codes ? 2 : 1) * kTileBytes / sizeof(float));
    if (codes) {
        own.floats(ScratchSlot::inputSteps, inBlocks * depthSteps * kIn);
        own.floats(ScratchSlot::inputSums, inBlocks * depthSteps * kIn);
    }
    // A group holds at most every block, and one more to make its count even.
    for (unsigned t = 0; t < pool.size(); ++t) {
        WorkerScratch& s = pool.scratch(t);
        s.floats(ScratchSlot::accumulators, (inBlocks + 1) * 1024);
        s.floats(ScratchSlot::panel, kChunkSteps * 512);
        if (codes) s.floats(ScratchSlot::scales, 2 * static_cast<size_t>(kRows) * w.groupsPerRow());
    }
}

} // namespace talvora::asr::detail
