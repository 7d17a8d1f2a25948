// AVX-512 matrix product Y[n][rows] = X[n][cols] W^T for many inputs (the prompt pass, the
// encoder), compiled for that instruction set by function attribute and only called when the CPU
// reports it.
//
// The inputs are packed once per call into blocks of 32, k-major (Xp[block][k][32]); each task
// widens a tile of weight rows into a float panel it keeps, and runs a 12-row x 32-input register
// tile over the whole depth for every input block: every weight value broadcast feeds two FMAs,
// every packed input vector twelve. A block of 16 inputs or fewer (the last one) runs a tile of
// half the width. Finished tiles are transposed in registers into the rows of Y.
//
// bf16 weights on AVX512-BF16 (matmulManyBf16Avx512): the same register tiles on pairs of depths.
// The inputs are rounded to bf16 once per call (blocks of 16 inputs, one vector per pair of
// depths holding the pair of each input); the weight rows are read as stored, each 32-bit pair
// broadcast into two vdpbf16ps (one per block of 16 inputs), which sum both products of the pair
// into fp32. Nothing is widened, so the rows stream from cache as they are. Up to eight inputs
// past the last block of 16 (the encoder's 130 = 8 x 16 + 2) run in pairs, eight depth pairs of
// a row broadcast for both inputs, instead of in a block of 16 mostly zeros (1.07x on the encoder's
// fc1 and fc2 on one thread).
//
// The encoder's 3x3 stride-2 convolutions on bf16 weights (convolveBf16Avx512) run the same
// tiles without im2col rows in memory: each task takes up to 128 outputs and, per depth slice,
// packs their inputs straight from the image under each tap, then runs every weight row over
// them; its outputs get their GELU while still in cache. Against writing the im2col rows and
// packing them (two passes over 28 MB per two chunks) this measured 1.17x on one thread and
// 1.33x on 8.
#include "asr/kernels/Kernels.h"

#include "asr/FloatBuffer.h"
#include "asr/ThreadPool.h"
#include "asr/kernels/TransposeAvx512.h"

#include <immintrin.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

// GCC 12 reports the undefined upper lanes inside the shuffle and extract intrinsics, once
// inlined here, as uninitialised values.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

namespace talvora::asr::detail {

namespace {

constexpr int kBlock = 32;  // inputs per packed block (two vectors)
constexpr int kTile = 12;   // weight rows per register tile
constexpr int kDepth = 256; // depth of one pass over the register tiles

// out[m][0..16 NV) (+)= sum_k w[m * ws + k] * xp[k][0..16 NV) for m < MR (out rows 32 apart).
// With `accumulate`, adds to what out holds.
template <int MR, int NV>
__attribute__((target("avx512f"))) void registerTile(const float* w, size_t ws, const float* xp, int K, float* out,
                                                     bool accumulate) {
    __m512 a[NV][MR];
#pragma GCC unroll 2
    for (int v = 0; v < NV; ++v) {
#pragma GCC unroll 12
        for (int m = 0; m < MR; ++m)
            a[v][m] = accumulate ? _mm512_loadu_ps(out + m * kBlock + 16 * v) : _mm512_setzero_ps();
    }
    const float* rows[MR];
#pragma GCC unroll 12
    for (int m = 0; m < MR; ++m) rows[m] = w + m * ws;
    for (int k = 0; k < K; ++k) {
        __m512 x[NV];
#pragma GCC unroll 2
        for (int v = 0; v < NV; ++v) x[v] = _mm512_load_ps(xp + static_cast<size_t>(k) * kBlock + 16 * v);
#pragma GCC unroll 12
        for (int m = 0; m < MR; ++m) {
            const __m512 b = _mm512_set1_ps(rows[m][k]);
#pragma GCC unroll 2
            for (int v = 0; v < NV; ++v) a[v][m] = _mm512_fmadd_ps(b, x[v], a[v][m]);
        }
    }
#pragma GCC unroll 2
    for (int v = 0; v < NV; ++v) {
#pragma GCC unroll 12
        for (int m = 0; m < MR; ++m) _mm512_storeu_ps(out + m * kBlock + 16 * v, a[v][m]);
    }
}

using TileFn = void (*)(const float*, size_t, const float*, int, float*, bool);
template <int NV, size_t... I>
constexpr std::array<TileFn, kTile + 1> tilesFor(std::index_sequence<I...>) {
    return {nullptr, registerTile<static_cast<int>(I) + 1, NV>...};
}
// kTiles[NV - 1][MR]
constexpr std::array<TileFn, kTile + 1> kTiles[2] = {tilesFor<1>(std::make_index_sequence<kTile>()),
                                                     tilesFor<2>(std::make_index_sequence<kTile>())};

// Register tile `acc` (row m's 32 inputs at acc + 32 m) into Y: rows [m0, m0 + mr) of inputs
// [t0, t0 + inputs), plus the bias (at m0, or null): 4 x 4 transposes of each 128-bit lane, each
// lane four rows of one input.
__attribute__((target("avx512f,avx512bw,avx512vl"))) void storeTile(const float* acc, int mr, int inputs, float* Y,
                                                                    size_t rows, int t0, int m0, const float* bias) {
    for (int h = 0; h * 16 < inputs; ++h) {
        const int here = std::min(16, inputs - h * 16);
        for (int g = 0; 4 * g < mr; ++g) {
            const int left = mr - 4 * g;
            const __mmask8 rowMask = static_cast<__mmask8>(left >= 4 ? 0xF : (1u << left) - 1);
            const float* src = acc + 4 * g * kBlock + 16 * h;
            __m512 u[4];
            transpose4x4Lanes(_mm512_loadu_ps(src), _mm512_loadu_ps(src + kBlock), _mm512_loadu_ps(src + 2 * kBlock),
                              _mm512_loadu_ps(src + 3 * kBlock), u);
            if (bias) {
                const __m512 bv = _mm512_broadcast_f32x4(_mm_maskz_loadu_ps(rowMask, bias + 4 * g));
                for (auto& x : u) x = _mm512_add_ps(x, bv);
            }
            float* base = Y + static_cast<size_t>(t0 + 16 * h) * rows + m0 + 4 * g;
            for (int t = 0; t < here; ++t) {
                const __m512 src4 = u[t % 4];
                const __m128 lane = t < 4    ? _mm512_castps512_ps128(src4)
                                    : t < 8  ? _mm512_extractf32x4_ps(src4, 1)
                                    : t < 12 ? _mm512_extractf32x4_ps(src4, 2)
                                             : _mm512_extractf32x4_ps(src4, 3);
                if (left >= 4)
                    _mm_storeu_ps(base + static_cast<size_t>(t) * rows, lane);
                else
                    _mm_mask_storeu_ps(base + static_cast<size_t>(t) * rows, rowMask, lane);
            }
        }
    }
}

} // namespace

namespace {

// Pieces [pb, pe) of packInputs: piece p is 64 depths of one block, packed by 16 x 16 transposes.
__attribute__((target("avx512f,avx512bw,avx512vl"))) void packInputPieces(const float* X, int n, int K, float* xp,
                                                                          size_t pb, size_t pe) {
    const int kSlices = (K + 63) / 64;
    const size_t blockFloats = static_cast<size_t>(K) * kBlock;
    __m512 v[16];
    alignas(64) float tail[16 * 16];
    for (size_t p = pb; p < pe; ++p) {
        const int b = static_cast<int>(p / kSlices), k0 = static_cast<int>(p % kSlices) * 64, k1 = std::min(K, k0 + 64);
        float* dst = xp + b * blockFloats;
        for (int t0 = 0; t0 < kBlock; t0 += 16) {
            const int first = b * kBlock + t0, rowsHere = std::clamp(n - first, 0, 16);
            for (int k = k0; k < k1; k += 16) {
                const int depths = std::min(16, k1 - k);
                const __mmask16 mask = static_cast<__mmask16>(depths == 16 ? 0xFFFF : (1u << depths) - 1);
                for (int i = 0; i < 16; ++i) {
                    const float* src = X + static_cast<size_t>(first + i) * K + k;
                    v[i] = i >= rowsHere  ? _mm512_setzero_ps()
                           : depths == 16 ? _mm512_loadu_ps(src)
                                          : _mm512_maskz_loadu_ps(mask, src);
                }
                if (depths == 16) {
                    storeTransposed16(v, dst + static_cast<size_t>(k) * kBlock + t0, kBlock);
                    continue;
                }
                // The row's last depths go through a buffer, so that nothing lands past them.
                storeTransposed16(v, tail, 16);
                for (int d = 0; d < depths; ++d)
                    std::memcpy(dst + static_cast<size_t>(k + d) * kBlock + t0, tail + d * 16, 16 * sizeof(float));
            }
        }
    }
}

// Packs X[n][K] into Xp[b][k][t] = X[b * 32 + t][k], zero past n.
void packInputs(const float* X, int n, int K, float* xp, ThreadPool& pool) {
    const int blocks = (n + kBlock - 1) / kBlock, kSlices = (K + 63) / 64;
    pool.parallelFor(static_cast<size_t>(blocks) * kSlices,
                     [&](size_t pb, size_t pe, unsigned) { packInputPieces(X, n, K, xp, pb, pe); });
}

// Rows [r0, r1) of panel (rows K apart, the first being row r0) times input blocks [b0, b1) into
// Y (n x rows), bias added. acc: room for the row tile's register tiles of those blocks.
__attribute__((target("avx512f"))) void rowTile(const float* panel, int r0, int r1, int K, const float* xp, int b0,
                                                int b1, int n, const float* bias, float* Y, int rows, float* acc) {
    const size_t blockFloats = static_cast<size_t>(K) * kBlock;
    const int nb = b1 - b0;
    // Depth slices whose packed inputs (32 KiB a block) stay in cache while every register tile
    // of the row tile passes over them.
    for (int k0 = 0; k0 < K; k0 += kDepth) {
        const int kn = std::min(kDepth, K - k0);
        for (int b = b0; b < b1; ++b) {
            const int t1 = std::min(kBlock, n - b * kBlock);
            const float* xb = xp + b * blockFloats + static_cast<size_t>(k0) * kBlock;
            for (int m0 = r0, mt = 0; m0 < r1; m0 += kTile, ++mt) {
                const int mr = std::min(kTile, r1 - m0);
                kTiles[t1 <= 16 ? 0 : 1][mr](panel + static_cast<size_t>(m0 - r0) * K + k0, static_cast<size_t>(K), xb,
                                             kn, acc + (static_cast<size_t>(mt) * nb + (b - b0)) * kTile * kBlock,
                                             k0 > 0);
            }
        }
    }
    for (int b = b0; b < b1; ++b)
        for (int m0 = r0, mt = 0; m0 < r1; m0 += kTile, ++mt)
            storeTile(acc + (static_cast<size_t>(mt) * nb + (b - b0)) * kTile * kBlock, std::min(kTile, r1 - m0),
                      std::min(kBlock, n - b * kBlock), Y, static_cast<size_t>(rows), b * kBlock, m0,
                      bias ? bias + m0 : nullptr);
}

constexpr int kMaxTileRows = 48;
// Many inputs (the encoder's convolutions, thousands of them): past this many blocks of 32, a
// task of the bf16 product takes a group of kGroupBlocks blocks and runs every row of the weight
// (up to kMaxPanelRows of them) over it.
constexpr int kManyBlocks = 16;
constexpr int kGroupBlocks = 4;
constexpr int kMaxPanelRows = 768;
// Inputs past the last block of 16 that the few-input bf16 product runs in pairs (pairTile), at
// most: four pairs cost a quarter of the block of 16 they would otherwise fill.
constexpr int kPairTail = 8;
// Outputs a task of a convolution takes at most (four blocks, as kGroupBlocks).
constexpr int kConvOutputs = 128;

// Tiles over (target, rows of tileRows, group of input blocks), in target order, for the products
// whose tasks each run their group's inputs over one tile of rows.
struct RowTilePlan {
    int tileRows, groups, groupBlocks;
    std::vector<size_t> firstTask;
    size_t tasks() const { return firstTask.back(); }
};

// Few inputs (the prompt pass, the encoder's transformer): one group of every input, and tiles of
// rows small enough to give every thread a few tasks. Many inputs: groups of kGroupBlocks blocks,
// each run over tiles of up to kMaxPanelRows rows. A group's inputs (128 of them, 16 KiB of each
// block per depth chunk) then stay in L1 while every row tile passes over them, and the tile's
// rows of a depth chunk (at most 384 KiB) in L2 while the group's blocks pass over them: every
// input is read from memory once, and the weight (in the last-level cache, which all threads
// share) once per group, where a tile of a few rows over every input reads all the inputs from
// memory once per tile.
RowTilePlan planRowTiles(const MatvecTarget* targets, size_t count, int blocks, int threads) {
    size_t totalRows = 0;
    int widest = 0;
    for (size_t i = 0; i < count; ++i) {
        totalRows += static_cast<size_t>(targets[i].w->rows());
        widest = std::max(widest, targets[i].w->rows());
    }
    RowTilePlan plan{kMaxTileRows, 1, blocks, {}};
    if (blocks > kManyBlocks) {
        plan.tileRows = std::min(kMaxPanelRows, (widest + kTile - 1) / kTile * kTile);
        plan.groupBlocks = kGroupBlocks;
        plan.groups = (blocks + kGroupBlocks - 1) / kGroupBlocks;
    } else {
        while (plan.tileRows > kTile &&
               static_cast<long>((totalRows + plan.tileRows - 1) / plan.tileRows) < 4L * threads)
            plan.tileRows -= kTile;
    }
    plan.firstTask.assign(count + 1, 0);
    for (size_t i = 0; i < count; ++i)
        plan.firstTask[i + 1] = plan.firstTask[i] +
                                static_cast<size_t>((targets[i].w->rows() + plan.tileRows - 1) / plan.tileRows) *
                                    plan.groups;
    return plan;
}

// out[m][0..16 NV) (+)= sum over depth pairs p < P of the pair at w + m * ws + 4 p (two bf16) dot
// the pair of each input at xp[v * blockStride + 32 p] (16 inputs x 2 values a vector). With
// Step 32, each step p broadcasts the 32 bytes at w + m * ws + 32 p (eight pairs) instead.
template <int MR, int NV, int Step = 4>
__attribute__((target("avx512f,avx512bw,avx512vl,avx512bf16"))) void
bf16RegisterTile(const uint8_t* w, size_t ws, const uint16_t* xp, size_t blockStride, int P, float* out,
                 bool accumulate) {
    __m512 a[NV][MR];
#pragma GCC unroll 2
    for (int v = 0; v < NV; ++v) {
#pragma GCC unroll 12
        for (int m = 0; m < MR; ++m)
            a[v][m] = accumulate ? _mm512_loadu_ps(out + m * kBlock + 16 * v) : _mm512_setzero_ps();
    }
    const uint8_t* rows[MR];
#pragma GCC unroll 12
    for (int m = 0; m < MR; ++m) rows[m] = w + m * ws;
    for (int p = 0; p < P; ++p) {
        __m512bh x[NV];
#pragma GCC unroll 2
        for (int v = 0; v < NV; ++v)
            x[v] = (__m512bh)_mm512_load_si512(xp + v * blockStride + static_cast<size_t>(p) * 32);
#pragma GCC unroll 12
        for (int m = 0; m < MR; ++m) {
            __m512bh b;
            if constexpr (Step == 4) {
                int32_t pair;
                std::memcpy(&pair, rows[m] + 4 * static_cast<size_t>(p), 4);
                b = (__m512bh)_mm512_set1_epi32(pair);
            } else {
                b = (__m512bh)_mm512_broadcast_i64x4(
                    _mm256_loadu_si256(reinterpret_cast<const __m256i*>(rows[m] + Step * static_cast<size_t>(p))));
            }
#pragma GCC unroll 2
            for (int v = 0; v < NV; ++v) a[v][m] = _mm512_dpbf16_ps(a[v][m], b, x[v]);
        }
    }
#pragma GCC unroll 2
    for (int v = 0; v < NV; ++v) {
#pragma GCC unroll 12
        for (int m = 0; m < MR; ++m) _mm512_storeu_ps(out + m * kBlock + 16 * v, a[v][m]);
    }
}

using Bf16TileFn = void (*)(const uint8_t*, size_t, const uint16_t*, size_t, int, float*, bool);
template <int NV, int Step = 4, size_t... I>
constexpr std::array<Bf16TileFn, kTile + 1> bf16TilesFor(std::index_sequence<I...>) {
    return {nullptr, bf16RegisterTile<static_cast<int>(I) + 1, NV, Step>...};
}
constexpr std::array<Bf16TileFn, kTile + 1> kBf16Tiles[2] = {bf16TilesFor<1>(std::make_index_sequence<kTile>()),
                                                             bf16TilesFor<2>(std::make_index_sequence<kTile>())};

// Register tiles of weight rows [r0, r1) over depths [k0, k0 + kn) of input blocks [b0, b1) of
// 32 inputs: block b0 + i's pair p (at depth k0 + 2 p) of its first 16 inputs at
// x + i * blockStep + 32 p, of its next 16 half further (all as packInputsBf16 lays them out).
// Each row tile's sums over each block go to acc (row tiles apart by the blocks' tiles), added to
// what it holds after the first slice.
void bf16Slice(const LinearWeight& w, int r0, int r1, int k0, int kn, int b0, int b1, int n, const uint16_t* x,
               size_t blockStep, size_t half, float* acc) {
    const int nb = b1 - b0;
    for (int b = b0; b < b1; ++b) {
        const int t1 = std::min(kBlock, n - b * kBlock);
        const uint16_t* xb = x + static_cast<size_t>(b - b0) * blockStep;
        for (int m0 = r0, mt = 0; m0 < r1; m0 += kTile, ++mt) {
            const int mr = std::min(kTile, r1 - m0);
            kBf16Tiles[t1 <= 16 ? 0 : 1][mr](w.rowData(m0) + static_cast<size_t>(k0) * 2, w.rowBytes(), xb, half,
                                             kn / 2, acc + (static_cast<size_t>(mt) * nb + (b - b0)) * kTile * kBlock,
                                             k0 > 0);
        }
    }
}

// The sums bf16Slice left in acc into rows [r0, r1) of Y (inputs x w.rows()) for the inputs of
// blocks [b0, b1), bias added.
void storeBf16Tiles(const LinearWeight& w, int r0, int r1, int b0, int b1, int n, const float* acc, float* Y) {
    const int nb = b1 - b0;
    for (int b = b0; b < b1; ++b)
        for (int m0 = r0, mt = 0; m0 < r1; m0 += kTile, ++mt)
            storeTile(acc + (static_cast<size_t>(mt) * nb + (b - b0)) * kTile * kBlock, std::min(kTile, r1 - m0),
                      std::min(kBlock, n - b * kBlock), Y, static_cast<size_t>(w.rows()), b * kBlock, m0,
                      w.bias() ? w.bias() + m0 : nullptr);
}

// The last few inputs of a product (at most kPairTail past its last block of 16) in pairs, for
// pairTile: pair q's depths [16 s, 16 s + 16) of its first input, then of its second, at
// out + q * 2K + 32 s (as bf16, rounded as packInputsBf16 rounds; a missing second input zero).
__attribute__((target("avx512f,avx512bw,avx512vl,avx512bf16"))) void packPairs(const float* X, int first, int n,
                                                                              int K, uint16_t* out) {
    for (int i = first, q = 0; i < n; i += 2, ++q) {
        uint16_t* dst = out + static_cast<size_t>(q) * K * 2;
        const float* a = X + static_cast<size_t>(i) * K;
        const float* b = i + 1 < n ? a + K : nullptr;
        for (int k = 0; k < K; k += 32) {
            const __m512i va = (__m512i)_mm512_cvtne2ps_pbh(_mm512_loadu_ps(a + k + 16), _mm512_loadu_ps(a + k));
            const __m512i vb = b ? (__m512i)_mm512_cvtne2ps_pbh(_mm512_loadu_ps(b + k + 16), _mm512_loadu_ps(b + k))
                                 : _mm512_setzero_si512();
            _mm512_storeu_si512(dst + 2 * k, _mm512_shuffle_i64x2(va, vb, 0x44));
            _mm512_storeu_si512(dst + 2 * k + 32, _mm512_shuffle_i64x2(va, vb, 0xEE));
        }
    }
}

// The register tiles on pairs of inputs (packPairs): per step of 16 depths, eight depth pairs of
// a weight row broadcast once for both inputs of a pair, so no lane computes for an input that is
// not there. Lane j < 8 of row m's vector for pair q (at out + 32 m + 16 q) sums the depth pairs
// 8 s + j of the pair's first input, lane 8 + j those of its second.
// kPairTiles[pairs - 1][MR]
constexpr std::array<Bf16TileFn, kTile + 1> kPairTiles[2] = {
    bf16TilesFor<1, 32>(std::make_index_sequence<kTile>()), bf16TilesFor<2, 32>(std::make_index_sequence<kTile>())};

// Rows [r0, r1) of Y for inputs [first, n) (at most kPairTail, packed by packPairs at xt), bias
// added: two pairs of inputs at a time, each row's eight lanes of an input summed.
void storePairTail(const LinearWeight& w, int r0, int r1, const uint16_t* xt, int first, int n, float* Y) {
    const int K = w.cols(), rows = w.rows();
    alignas(64) float out[kTile * kBlock];
    for (int q0 = 0; 2 * q0 + first < n; q0 += 2) {
        const int np = std::min(2, (n - first - 2 * q0 + 1) / 2);
        for (int m0 = r0; m0 < r1; m0 += kTile) {
            const int mr = std::min(kTile, r1 - m0);
            kPairTiles[np - 1][mr](w.rowData(m0), w.rowBytes(), xt + static_cast<size_t>(q0) * K * 2,
                                   static_cast<size_t>(K) * 2, K / 16, out, false);
            for (int m = 0; m < mr; ++m)
                for (int q = 0; q < np; ++q)
                    for (int h = 0; h < 2; ++h) {
                        const int t = first + 2 * (q0 + q) + h;
                        if (t >= n) continue;
                        const float* lanes = out + m * kBlock + 16 * q + 8 * h;
                        float sum = w.bias() ? w.bias()[m0 + m] : 0.0f;
                        for (int j = 0; j < 8; ++j) sum += lanes[j];
                        Y[static_cast<size_t>(t) * rows + m0 + m] = sum;
                    }
        }
    }
}

} // namespace

void matmulManyBf16Avx512(const MatvecTarget* targets, size_t count, const float* X, int n, ThreadPool& pool,
                          bool gelu) {
    if (count == 0 || n <= 0) return;
    const int K = targets[0].w->cols();
    // Few inputs that end a little past a block of 16 (the encoder's 130 = 8 x 16 + 2): the last
    // ones run in pairs (storePairTail) rather than in a block of 16 mostly zeros.
    const int tail = (n + kBlock - 1) / kBlock <= kManyBlocks && n % 16 <= kPairTail ? n % 16 : 0;
    const int blocked = n - tail;
    const int blocks = (blocked + kBlock - 1) / kBlock, blocks16 = (blocked + 15) / 16;
    // 16 inputs x K depths per block of 16, as bf16; then the tail's pairs.
    const size_t block16 = static_cast<size_t>(K) * 16;
    uint16_t* const xp = reinterpret_cast<uint16_t*>(pool.scratch().floats(
        ScratchSlot::inputs, (static_cast<size_t>(blocks16 + 1) * block16 + static_cast<size_t>(kPairTail) * K) / 2));
    uint16_t* const xt = xp + static_cast<size_t>(blocks16 + 1) * block16;
    if (blocked > 0) packInputsBf16(X, blocked, K, xp, pool);
    if (tail > 0) packPairs(X, blocked, n, K, xt);
    const RowTilePlan plan = planRowTiles(targets, count, blocks, static_cast<int>(pool.size()));
    pool.parallelFor(
        plan.tasks(),
        [&](size_t tb, size_t te, unsigned worker) {
            float* const acc = pool.scratch(worker).floats(ScratchSlot::accumulators,
                                                           static_cast<size_t>(plan.tileRows) * plan.groupBlocks * kBlock);
            size_t ti = 0;
            for (size_t task = tb; task < te; ++task) {
                while (task >= plan.firstTask[ti + 1]) ++ti;
                const LinearWeight& w = *targets[ti].w;
                const size_t local = task - plan.firstTask[ti];
                const int tile = static_cast<int>(local / plan.groups), group = static_cast<int>(local % plan.groups);
                const int r0 = tile * plan.tileRows, r1 = std::min(w.rows(), r0 + plan.tileRows);
                const int b0 = group * plan.groupBlocks, b1 = std::min(blocks, b0 + plan.groupBlocks);
                for (int k0 = 0; k0 < K; k0 += kDepth)
                    bf16Slice(w, r0, r1, k0, std::min(kDepth, K - k0), b0, b1, blocked,
                              xp + static_cast<size_t>(2 * b0) * block16 + static_cast<size_t>(k0) * 16,
                              2 * block16, block16, acc);
                storeBf16Tiles(w, r0, r1, b0, b1, blocked, acc, targets[ti].y);
                // With a tail there is one group of blocks, so every task has the tail of its rows.
                if (tail > 0) storePairTail(w, r0, r1, xt, blocked, n, targets[ti].y);
                // The task's outputs are in cache now: the activation costs no pass of its own.
                if (gelu)
                    for (int t = b0 * kBlock; t < (b1 == blocks ? n : b1 * kBlock); ++t)
                        geluAvx512(targets[ti].y + static_cast<size_t>(t) * w.rows() + r0, static_cast<size_t>(r1 - r0));
            }
        },
        plan.tasks());
}

namespace {

// Where a convolution task finds its inputs: the image it reads, and for each of its outputs the
// image row (C channels) under each of the nine taps, null where the tap falls on the padding.
struct ConvTaps {
    const float* rows[kConvOutputs][9];
};

// Taps of outputs [t0, t0 + count) (below n) of a 3x3 stride-2 padding-1 convolution over
// image [chunks][H][W][C]; output r is (chunk, oh, ow) = (r / (OH OW), r / OW % OH, r % OW).
void convTaps(const float* image, int H, int W, int C, int t0, int count, int n, ConvTaps& taps) {
    const int OH = (H - 1) / 2 + 1, OW = (W - 1) / 2 + 1;
    for (int j = 0; j < count; ++j) {
        const int r = t0 + j;
        const int c = r / (OH * OW), oh = r / OW % OH, ow = r % OW;
        for (int kh = 0; kh < 3; ++kh)
            for (int kw = 0; kw < 3; ++kw) {
                const int ih = 2 * oh + kh - 1, iw = 2 * ow + kw - 1;
                taps.rows[j][kh * 3 + kw] = r >= n || ih < 0 || ih >= H || iw < 0 || iw >= W
                                                ? nullptr
                                                : image + ((static_cast<size_t>(c) * H + ih) * W + iw) * C;
            }
    }
}

// Depths [k0, k0 + kn) of the im2col rows of outputs [0, count) (count a multiple of 16) in the
// layout packInputsBf16 writes, per block of 16 outputs kDepth * 16 values apart: depth k is
// channel k % C under tap k / C, and C a multiple of 32 keeps every 32 depths under one tap.
__attribute__((target("avx512f,avx512bw,avx512vl,avx512bf16"))) void
packConvSlice(const ConvTaps& taps, int count, int C, int k0, int kn, uint16_t* slice) {
    __m512 rows[16];
    for (int j0 = 0; j0 < count; j0 += 16) {
        uint16_t* dst = slice + static_cast<size_t>(j0 / 16) * kDepth * 16;
        for (int k = k0; k < k0 + kn; k += 32) {
            const int tap = k / C, ci = k % C;
            for (int j = 0; j < 16; ++j) {
                const float* src = taps.rows[j0 + j][tap];
                rows[j] = src ? (__m512)_mm512_cvtne2ps_pbh(_mm512_loadu_ps(src + ci + 16), _mm512_loadu_ps(src + ci))
                              : _mm512_setzero_ps();
            }
            storeTransposed16(rows, reinterpret_cast<float*>(dst + static_cast<size_t>(k - k0) * 16), 16);
        }
    }
}

// Tasks of a convolution: consecutive runs of whole blocks of 32 outputs, at most kConvOutputs / 32
// blocks each, as many as keep every thread busy to the end: a count of tasks a multiple of the
// threads, each a near-equal share (3 to 4 blocks of the 0.6B model's 250 at 8 threads).
std::vector<int> convTaskBlocks(int blocks, int threads) {
    constexpr int most = kConvOutputs / kBlock;
    int tasks = (blocks + most - 1) / most;
    tasks = std::min(blocks, (tasks + threads - 1) / threads * threads);
    std::vector<int> first(static_cast<size_t>(tasks) + 1);
    for (int t = 0; t <= tasks; ++t) first[t] = static_cast<int>(static_cast<long>(blocks) * t / tasks);
    return first;
}

// Floats of a convolution task's sums: a register tile per row tile and block.
size_t convAccumulators(int rows) {
    return static_cast<size_t>((rows + kTile - 1) / kTile) * kTile * kConvOutputs;
}

} // namespace

// convolutionSupported and convolve3x3Stride2 (Kernels.h), on this file's tiles.
bool convolutionSupportedAvx512(const LinearWeight& w, int C) {
    return C % 32 == 0 && w.cols() == 9 * C && w.rows() <= kMaxPanelRows && w.kind() == LinearWeight::Kind::bf16 &&
           productKernel(w).kernel == ProductKernel::avx512Bf16;
}

void convolveBf16Avx512(const LinearWeight& w, const float* image, int chunks, int H, int W, int C, bool gelu,
                        float* Y, ThreadPool& pool) {
    const int K = w.cols(), rows = w.rows();
    const int n = chunks * ((H - 1) / 2 + 1) * ((W - 1) / 2 + 1), blocks = (n + kBlock - 1) / kBlock;
    const std::vector<int> first = convTaskBlocks(blocks, static_cast<int>(pool.size()));
    const size_t tasks = first.size() - 1;
    pool.parallelFor(
        tasks,
        [&](size_t tb, size_t te, unsigned worker) {
            WorkerScratch& scratch = pool.scratch(worker);
            float* const acc = scratch.floats(ScratchSlot::accumulators, convAccumulators(rows));
            uint16_t* const slice = scratch.items<uint16_t>(ScratchSlot::panel, static_cast<size_t>(kConvOutputs) * kDepth);
            ConvTaps taps;
            for (size_t task = tb; task < te; ++task) {
                const int b0 = first[task], b1 = first[task + 1];
                const int t0 = b0 * kBlock, count = (b1 - b0) * kBlock;
                convTaps(image, H, W, C, t0, count, n, taps);
                for (int k0 = 0; k0 < K; k0 += kDepth) {
                    const int kn = std::min(kDepth, K - k0);
                    packConvSlice(taps, count, C, k0, kn, slice);
                    bf16Slice(w, 0, rows, k0, kn, b0, b1, n, slice, 2 * kDepth * 16, kDepth * 16, acc);
                }
                storeBf16Tiles(w, 0, rows, b0, b1, n, acc, Y);
                // The outputs are in cache now: the activation costs no pass of its own.
                if (gelu) geluAvx512(Y + static_cast<size_t>(t0) * rows, static_cast<size_t>(std::min(count, n - t0)) * rows);
            }
        },
        tasks);
}

void matmulManyAvx512(const MatvecTarget* targets, size_t count, const float* X, int n, ThreadPool& pool) {
    if (count == 0 || n <= 0) return;
    const int K = targets[0].w->cols();
    const int blocks = (n + kBlock - 1) / kBlock;
    // Kept in the pool's scratch between calls: a fresh buffer per call would be fresh zero pages.
    float* const xp = pool.scratch().floats(ScratchSlot::inputs, static_cast<size_t>(blocks) * K * kBlock);
    packInputs(X, n, K, xp, pool);
    matmulPackedManyAvx512(targets, count, xp, n, pool);
}

void matmulPackedManyAvx512(const MatvecTarget* targets, size_t count, const float* xp, int n, ThreadPool& pool) {
    if (count == 0 || n <= 0) return;
    const int K = targets[0].w->cols();
    const int blocks = (n + kBlock - 1) / kBlock;
    const int threads = static_cast<int>(pool.size());
    const bool direct = count == 1 && targets[0].w->kind() == LinearWeight::Kind::f32;
    // Few inputs (the prompt pass, the encoder's transformer): every task widens its own tile of
    // weight rows and runs all inputs over it. Many inputs (the convolutions): the weight is
    // widened once into a slab the pool shares, and tasks take groups of input blocks.
    const bool shared = count == 1 && !direct && blocks > 8;
    const int groupBlocks = shared || direct ? std::min(blocks, 4) : blocks;
    const int groups = (blocks + groupBlocks - 1) / groupBlocks;
    size_t totalRows = 0;
    for (size_t i = 0; i < count; ++i) totalRows += static_cast<size_t>(targets[i].w->rows());
    int tileRows = kMaxTileRows;
    while (tileRows > kTile && static_cast<long>((totalRows + tileRows - 1) / tileRows) * groups < 4L * threads)
        tileRows -= kTile;
    const float* slab = direct ? reinterpret_cast<const float*>(targets[0].w->rowData(0)) : nullptr;
    if (shared) {
        const LinearWeight& w = *targets[0].w;
        float* sl = pool.scratch().floats(ScratchSlot::slab, static_cast<size_t>(w.rows()) * K);
        pool.parallelFor(static_cast<size_t>(w.rows()), [&](size_t b, size_t e, unsigned) {
            dequantizeRows(w, static_cast<int>(b), static_cast<int>(e), sl + b * K);
        });
        slab = sl;
    }
    // Tasks: (target, row tile, input group), in target order.
    std::vector<size_t> firstTask(count + 1, 0);
    for (size_t i = 0; i < count; ++i)
        firstTask[i + 1] =
            firstTask[i] + static_cast<size_t>((targets[i].w->rows() + tileRows - 1) / tileRows) * groups;
    const size_t tasks = firstTask[count];
    pool.parallelFor(
        tasks,
        [&](size_t tb, size_t te, unsigned worker) {
            WorkerScratch& scratch = pool.scratch(worker);
            float* const acc =
                scratch.floats(ScratchSlot::accumulators, static_cast<size_t>(kMaxTileRows) * groupBlocks * kBlock);
            size_t ti = 0;
            for (size_t task = tb; task < te; ++task) {
                while (task >= firstTask[ti + 1]) ++ti;
                const LinearWeight& w = *targets[ti].w;
                const size_t local = task - firstTask[ti];
                const int tile = static_cast<int>(local / groups), group = static_cast<int>(local % groups);
                const int r0 = tile * tileRows, r1 = std::min(w.rows(), r0 + tileRows);
                const int b0 = group * groupBlocks, b1 = std::min(blocks, b0 + groupBlocks);
                const float* panel;
                if (slab) {
                    panel = slab + static_cast<size_t>(r0) * K;
                } else {
                    float* p = scratch.floats(ScratchSlot::panel, static_cast<size_t>(tileRows) * K);
                    dequantizeRows(w, r0, r1, p);
                    panel = p;
                }
                rowTile(panel, r0, r1, K, xp, b0, b1, n, w.bias(), targets[ti].y, w.rows(), acc);
            }
        },
        tasks);
}

void reserveScratchAvx512(const LinearWeight& w, int n, size_t count, bool bf16, ThreadPool& pool) {
    if (n <= 1) return;
    const size_t K = static_cast<size_t>(w.cols());
    const int blocks = (n + kBlock - 1) / kBlock, blocks16 = (n + 15) / 16;
    int groupBlocks = blocks, tileRows = kMaxTileRows;
    if (bf16) {
        pool.scratch().floats(ScratchSlot::inputs, (static_cast<size_t>(blocks16 + 1) * K * 16 + kPairTail * K) / 2);
        const MatvecTarget one{&w, nullptr};
        const RowTilePlan plan = planRowTiles(&one, 1, blocks, static_cast<int>(pool.size()));
        groupBlocks = plan.groupBlocks;
        tileRows = plan.tileRows;
        // Where w may be a convolution's (convolveBf16Avx512), its tasks pack their own slices of
        // inputs (64 KiB a thread) and keep every row's sums.
        if (w.cols() % (9 * 32) == 0 && w.rows() <= kMaxPanelRows)
            for (unsigned t = 0; t < pool.size(); ++t) {
                pool.scratch(t).items<uint16_t>(ScratchSlot::panel, static_cast<size_t>(kConvOutputs) * kDepth);
                pool.scratch(t).floats(ScratchSlot::accumulators, convAccumulators(w.rows()));
            }
    } else {
        pool.scratch().floats(ScratchSlot::inputs, static_cast<size_t>(blocks) * K * kBlock);
        // As matmulPackedManyAvx512 plans it.
        const bool direct = count == 1 && w.kind() == LinearWeight::Kind::f32;
        const bool shared = count == 1 && !direct && blocks > 8;
        if (shared || direct) groupBlocks = std::min(blocks, 4);
        if (shared) pool.scratch().floats(ScratchSlot::slab, static_cast<size_t>(w.rows()) * K);
        if (!shared && !direct)
            for (unsigned t = 0; t < pool.size(); ++t)
                pool.scratch(t).floats(ScratchSlot::panel, static_cast<size_t>(kMaxTileRows) * K);
    }
    for (unsigned t = 0; t < pool.size(); ++t)
        pool.scratch(t).floats(ScratchSlot::accumulators, static_cast<size_t>(tileRows) * groupBlocks * kBlock);
}

void matmulAvx512(const LinearWeight& w, const float* X, int n, float* Y, ThreadPool& pool) {
    const MatvecTarget t{&w, Y};
    matmulManyAvx512(&t, 1, X, n, pool);
}

} // namespace talvora::asr::detail

namespace talvora::asr {

bool convolutionSupported(const LinearWeight& w, int C) { return detail::convolutionSupportedAvx512(w, C); }

void matmulGelu(const LinearWeight& w, const float* X, int n, float* Y, ThreadPool& pool) {
    if (n > 1 && w.kind() == LinearWeight::Kind::bf16 && w.cols() % 32 == 0 &&
        productKernel(w).kernel == ProductKernel::avx512Bf16) {
        const MatvecTarget t{&w, Y};
        detail::matmulManyBf16Avx512(&t, 1, X, n, pool, true);
        return;
    }
    if (n > 1 && kernelFamily() == "avx2" && productKernel(w).kernel == ProductKernel::fp32) {
        const MatvecTarget t{&w, Y};
        detail::matmulManyAvx2(&t, 1, X, n, pool, nullptr, true);
        return;
    }
    matmul(w, X, n, Y, pool);
    gelu(Y, static_cast<size_t>(n) * w.rows(), pool);
}

void convolve3x3Stride2(const LinearWeight& w, const float* image, int chunks, int H, int W, int C, bool gelu,
                        float* Y, ThreadPool& pool) {
    detail::convolveBf16Avx512(w, image, chunks, H, W, C, gelu, Y, pool);
}

} // namespace talvora::asr
