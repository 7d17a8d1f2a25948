// AVX2 + FMA matrix product Y[n][rows] = X[n][cols] W^T for many inputs (the prompt pass, the
// encoder), compiled for that instruction set by function attribute and only called when the CPU
// reports it.
//
// The inputs are packed once per call for every target into blocks of 16, k-major
// (Xp[block][k][16], two vectors a depth); each task widens a tile of weight rows into a float
// panel in its thread's scratch and runs a 6-row x 16-input register tile over the depth for
// every input block: each weight value broadcast feeds two FMAs, each packed input vector six, and
// the twelve sums stay in registers (of sixteen). A last block of 8 inputs or fewer runs a tile of
// half the width. Depth slices of 256 keep a block's packed inputs (16 KiB) in L1 while the row
// tiles of the task pass over them; finished tiles are written into the rows of Y with the bias.
#include "asr/kernels/Kernels.h"

#include "asr/ThreadPool.h"

#include <immintrin.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <utility>
#include <vector>

namespace talvora::asr::detail {

namespace {

constexpr int kBlock = 16;       // inputs per packed block (two vectors)
constexpr int kTile = 6;         // weight rows per register tile
constexpr int kDepth = 256;      // depth of one pass over the register tiles
constexpr int kMaxTileRows = 48; // weight rows a task widens at most
constexpr int kChunkBlocks = 8;  // input blocks whose sums a task keeps at once
// Many inputs (the encoder's convolutions, thousands of them): past this many blocks, a single
// weight of at most kMaxSlabRows rows is widened once into a slab the pool shares, and each task
// runs every row over a group of kSlabGroup blocks, so that every input is read from memory once
// (a task of a few rows over every input would read them all once per task).
constexpr int kManyBlocks = 32;
constexpr int kSlabGroup = 4;
constexpr int kMaxSlabRows = 1024;

// out[m][0..8 NV) (+)= sum_k w[m * ws + k] * xp[k][0..8 NV) for m < MR (out rows 16 apart).
template <int MR, int NV>
__attribute__((target("avx2,fma"))) void registerTile(const float* w, size_t ws, const float* xp, int K, float* out,
                                                      bool accumulate) {
    __m256 a[MR][NV];
#pragma GCC unroll 6
    for (int m = 0; m < MR; ++m) {
#pragma GCC unroll 2
        for (int v = 0; v < NV; ++v)
            a[m][v] = accumulate ? _mm256_loadu_ps(out + m * kBlock + 8 * v) : _mm256_setzero_ps();
    }
    const float* rows[MR];
#pragma GCC unroll 6
    for (int m = 0; m < MR; ++m) rows[m] = w + m * ws;
#pragma GCC unroll 4
    for (int k = 0; k < K; ++k) {
        __m256 x[NV];
#pragma GCC unroll 2
        for (int v = 0; v < NV; ++v) x[v] = _mm256_load_ps(xp + static_cast<size_t>(k) * kBlock + 8 * v);
#pragma GCC unroll 6
        for (int m = 0; m < MR; ++m) {
            const __m256 b = _mm256_broadcast_ss(rows[m] + k);
#pragma GCC unroll 2
            for (int v = 0; v < NV; ++v) a[m][v] = _mm256_fmadd_ps(b, x[v], a[m][v]);
        }
    }
#pragma GCC unroll 6
    for (int m = 0; m < MR; ++m) {
#pragma GCC unroll 2
        for (int v = 0; v < NV; ++v) _mm256_storeu_ps(out + m * kBlock + 8 * v, a[m][v]);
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

// Blocks [pb, pe) of X[n][K] into Xp[b][k][t] = X[b * 16 + t][k], zero past n; each block's rows
// made by makeRows first, where given.
__attribute__((target("avx2,fma"))) void packBlocks(const float* X, int n, int K, float* xp, size_t pb, size_t pe,
                                                    const RowMaker* makeRows) {
    for (size_t b = pb; b < pe; ++b) {
        const int first = static_cast<int>(b) * kBlock, here = std::min(kBlock, n - first);
        if (makeRows) (*makeRows)(first, first + here);
        float* dst = xp + b * static_cast<size_t>(K) * kBlock;
        const float* src[kBlock];
        for (int t = 0; t < kBlock; ++t) src[t] = t < here ? X + static_cast<size_t>(first + t) * K : nullptr;
        int k = 0;
        // 8 x 8 transposes of each half of the block.
        for (; k + 8 <= K; k += 8)
            for (int h = 0; h < 2; ++h) {
                __m256 r[8];
                for (int i = 0; i < 8; ++i)
                    r[i] = src[8 * h + i] ? _mm256_loadu_ps(src[8 * h + i] + k) : _mm256_setzero_ps();
                const __m256 t0 = _mm256_unpacklo_ps(r[0], r[1]), t1 = _mm256_unpackhi_ps(r[0], r[1]);
                const __m256 t2 = _mm256_unpacklo_ps(r[2], r[3]), t3 = _mm256_unpackhi_ps(r[2], r[3]);
                const __m256 t4 = _mm256_unpacklo_ps(r[4], r[5]), t5 = _mm256_unpackhi_ps(r[4], r[5]);
                const __m256 t6 = _mm256_unpacklo_ps(r[6], r[7]), t7 = _mm256_unpackhi_ps(r[6], r[7]);
                const __m256 u0 = _mm256_shuffle_ps(t0, t2, 0x44), u1 = _mm256_shuffle_ps(t0, t2, 0xEE);
                const __m256 u2 = _mm256_shuffle_ps(t1, t3, 0x44), u3 = _mm256_shuffle_ps(t1, t3, 0xEE);
                const __m256 u4 = _mm256_shuffle_ps(t4, t6, 0x44), u5 = _mm256_shuffle_ps(t4, t6, 0xEE);
                const __m256 u6 = _mm256_shuffle_ps(t5, t7, 0x44), u7 = _mm256_shuffle_ps(t5, t7, 0xEE);
                const __m256 c[8] = {_mm256_permute2f128_ps(u0, u4, 0x20), _mm256_permute2f128_ps(u1, u5, 0x20),
                                     _mm256_permute2f128_ps(u2, u6, 0x20), _mm256_permute2f128_ps(u3, u7, 0x20),
                                     _mm256_permute2f128_ps(u0, u4, 0x31), _mm256_permute2f128_ps(u1, u5, 0x31),
                                     _mm256_permute2f128_ps(u2, u6, 0x31), _mm256_permute2f128_ps(u3, u7, 0x31)};
                for (int d = 0; d < 8; ++d) _mm256_store_ps(dst + static_cast<size_t>(k + d) * kBlock + 8 * h, c[d]);
            }
        for (; k < K; ++k)
            for (int t = 0; t < kBlock; ++t) dst[static_cast<size_t>(k) * kBlock + t] = src[t] ? src[t][k] : 0.0f;
    }
}

// Floats of the packed inputs of n inputs K deep.
size_t packedFloats(int n, int K) { return static_cast<size_t>((n + kBlock - 1) / kBlock) * K * kBlock; }

// Tiles of (target, rows of tileRows, group of input blocks), in target order: rows small enough
// to give every thread a few tasks, and where the rows alone cannot, the inputs split as well.
struct Plan {
    int tileRows = kMaxTileRows, groups = 1, groupBlocks = 1;
    std::vector<size_t> firstTask;
    size_t tasks() const { return firstTask.back(); }
};

Plan plan(const MatvecTarget* targets, size_t count, int blocks, int threads) {
    const auto tiles = [&](int tileRows) {
        long t = 0;
        for (size_t i = 0; i < count; ++i) t += (targets[i].w->rows() + tileRows - 1) / tileRows;
        return t;
    };
    Plan p;
    while (p.tileRows > kTile && tiles(p.tileRows) < 4L * threads) p.tileRows -= kTile;
    const long t = tiles(p.tileRows);
    if (t < 2L * threads) p.groups = static_cast<int>(std::min<long>(blocks, (4L * threads + t - 1) / t));
    p.groupBlocks = (blocks + p.groups - 1) / p.groups;
    p.groups = (blocks + p.groupBlocks - 1) / p.groupBlocks;
    p.firstTask.assign(count + 1, 0);
    for (size_t i = 0; i < count; ++i)
        p.firstTask[i + 1] =
            p.firstTask[i] + static_cast<size_t>((targets[i].w->rows() + p.tileRows - 1) / p.tileRows) * p.groups;
    return p;
}

// Floats between a widened panel's rows: a depth of a multiple of 1024 floats would put every row
// of a register tile in the same L1 set, so rows of such depths are 8 floats further apart.
size_t panelStride(int K) { return static_cast<size_t>(K) + (K % 256 == 0 ? 8 : 0); }

// Rows [r0, r1) of panel (rows `stride` apart, the first being row r0) times input blocks [b0, b1) into
// Y (n x rows), bias added, chunkBlocks blocks at a time. acc: room for the tiles of the rows
// times chunkBlocks.
__attribute__((target("avx2,fma"))) void rowTile(const float* panel, size_t stride, int r0, int r1, int K,
                                                 const float* xp, int b0, int b1, int n, const float* bias, float* Y,
                                                 int rows, float* acc, bool gelu, int chunkBlocks) {
    const size_t blockFloats = static_cast<size_t>(K) * kBlock;
    for (int c0 = b0; c0 < b1; c0 += chunkBlocks) {
        const int c1 = std::min(b1, c0 + chunkBlocks), nb = c1 - c0;
        const auto tileAt = [&](int mt, int b) {
            return acc + (static_cast<size_t>(mt) * nb + (b - c0)) * kTile * kBlock;
        };
        for (int k0 = 0; k0 < K; k0 += kDepth) {
            const int kn = std::min(kDepth, K - k0);
            for (int m0 = r0, mt = 0; m0 < r1; m0 += kTile, ++mt) {
                const float* rowsHere = panel + static_cast<size_t>(m0 - r0) * stride + k0;
                for (int b = c0; b < c1; ++b) {
                    const int inputs = std::min(kBlock, n - b * kBlock);
                    kTiles[inputs <= 8 ? 0 : 1][std::min(kTile, r1 - m0)](
                        rowsHere, stride, xp + b * blockFloats + static_cast<size_t>(k0) * kBlock, kn, tileAt(mt, b),
                        k0 > 0);
                }
            }
        }
        for (int b = c0; b < c1; ++b) {
            const int inputs = std::min(kBlock, n - b * kBlock);
            for (int m0 = r0, mt = 0; m0 < r1; m0 += kTile, ++mt) {
                const float* t = tileAt(mt, b);
                const int mr = std::min(kTile, r1 - m0);
                for (int j = 0; j < inputs; ++j) {
                    float* y = Y + static_cast<size_t>(b * kBlock + j) * rows + m0;
                    for (int m = 0; m < mr; ++m) y[m] = t[m * kBlock + j] + (bias ? bias[m0 + m] : 0.0f);
                }
            }
            // The outputs are in cache now: the activation costs no pass of its own.
            if (gelu)
                for (int j = 0; j < inputs; ++j)
                    geluAvx2(Y + static_cast<size_t>(b * kBlock + j) * rows + r0, static_cast<size_t>(r1 - r0));
        }
    }
}

size_t accumulatorFloats() { return static_cast<size_t>(kMaxTileRows) * kChunkBlocks * kBlock; }
size_t slabAccumulatorFloats(int rows) {
    return static_cast<size_t>((rows + kTile - 1) / kTile) * kTile * kSlabGroup * kBlock;
}
bool slabProduct(size_t count, const LinearWeight& w, int n) {
    return count == 1 && (n + kBlock - 1) / kBlock > kManyBlocks && w.rows() <= kMaxSlabRows;
}

// The slab product (see kManyBlocks) of one weight over the packed inputs.
void slabMatmul(const LinearWeight& w, const float* xp, int n, float* Y, ThreadPool& pool, bool gelu) {
    const int K = w.cols(), rows = w.rows(), blocks = (n + kBlock - 1) / kBlock;
    const float* slab;
    size_t stride = static_cast<size_t>(K);
    if (w.kind() == LinearWeight::Kind::f32) {
        slab = reinterpret_cast<const float*>(w.rowData(0));
    } else {
        stride = panelStride(K);
        float* wide = pool.scratch().floats(ScratchSlot::slab, static_cast<size_t>(rows) * stride);
        pool.parallelFor(static_cast<size_t>(rows), [&](size_t b, size_t e, unsigned) {
            for (size_t r = b; r < e; ++r)
                dequantizeRows(w, static_cast<int>(r), static_cast<int>(r) + 1, wide + r * stride);
        });
        slab = wide;
    }
    const size_t groups = static_cast<size_t>((blocks + kSlabGroup - 1) / kSlabGroup);
    pool.parallelFor(
        groups,
        [&](size_t gb, size_t ge, unsigned worker) {
            float* const acc = pool.scratch(worker).floats(ScratchSlot::accumulators, slabAccumulatorFloats(rows));
            for (size_t g = gb; g < ge; ++g) {
                const int b0 = static_cast<int>(g) * kSlabGroup, b1 = std::min(blocks, b0 + kSlabGroup);
                rowTile(slab, stride, 0, rows, K, xp, b0, b1, n, w.bias(), Y, rows, acc, gelu, kSlabGroup);
            }
        },
        groups);
}

} // namespace

void matmulManyAvx2(const MatvecTarget* targets, size_t count, const float* X, int n, ThreadPool& pool,
                    const RowMaker* makeRows, bool gelu) {
    if (count == 0 || n <= 0) return;
    const int K = targets[0].w->cols();
    const int blocks = (n + kBlock - 1) / kBlock;
    // Kept in the pool's scratch between calls: a fresh buffer per call would be fresh zero pages.
    float* const xp = pool.scratch().floats(ScratchSlot::inputs, packedFloats(n, K));
    pool.parallelFor(static_cast<size_t>(blocks),
                     [&](size_t b, size_t e, unsigned) { packBlocks(X, n, K, xp, b, e, makeRows); });
    if (slabProduct(count, *targets[0].w, n)) {
        slabMatmul(*targets[0].w, xp, n, targets[0].y, pool, gelu);
        return;
    }
    const Plan p = plan(targets, count, blocks, static_cast<int>(pool.size()));
    pool.parallelFor(
        p.tasks(),
        [&](size_t tb, size_t te, unsigned worker) {
            WorkerScratch& scratch = pool.scratch(worker);
            float* const acc = scratch.floats(ScratchSlot::accumulators, accumulatorFloats());
            size_t ti = 0;
            for (size_t task = tb; task < te; ++task) {
                while (task >= p.firstTask[ti + 1]) ++ti;
                const LinearWeight& w = *targets[ti].w;
                const size_t local = task - p.firstTask[ti];
                const int tile = static_cast<int>(local / p.groups), group = static_cast<int>(local % p.groups);
                const int r0 = tile * p.tileRows, r1 = std::min(w.rows(), r0 + p.tileRows);
                const int b0 = group * p.groupBlocks, b1 = std::min(blocks, b0 + p.groupBlocks);
                const float* panel;
                size_t stride = static_cast<size_t>(K);
                if (w.kind() == LinearWeight::Kind::f32) {
                    panel = reinterpret_cast<const float*>(w.rowData(r0));
                } else {
                    stride = panelStride(K);
                    float* wide = scratch.floats(ScratchSlot::panel, static_cast<size_t>(p.tileRows) * stride);
                    for (int r = r0; r < r1; ++r) dequantizeRows(w, r, r + 1, wide + (r - r0) * stride);
                    panel = wide;
                }
                rowTile(panel, stride, r0, r1, K, xp, b0, b1, n, w.bias(), targets[ti].y, w.rows(), acc, gelu,
                        kChunkBlocks);
            }
        },
        p.tasks());
}

void reserveScratchAvx2(const LinearWeight& w, int n, size_t count, ThreadPool& pool) {
    if (n <= 1) return;
    pool.scratch().floats(ScratchSlot::inputs, packedFloats(n, w.cols()));
    if (slabProduct(count, w, n)) {
        if (w.kind() != LinearWeight::Kind::f32)
            pool.scratch().floats(ScratchSlot::slab, static_cast<size_t>(w.rows()) * panelStride(w.cols()));
        for (unsigned t = 0; t < pool.size(); ++t)
            pool.scratch(t).floats(ScratchSlot::accumulators, slabAccumulatorFloats(w.rows()));
    }
    for (unsigned t = 0; t < pool.size(); ++t) {
        pool.scratch(t).floats(ScratchSlot::accumulators, accumulatorFloats());
        if (w.kind() != LinearWeight::Kind::f32)
            pool.scratch(t).floats(ScratchSlot::panel, kMaxTileRows * panelStride(w.cols()));
    }
}

} // namespace talvora::asr::detail
