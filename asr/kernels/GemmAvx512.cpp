// AVX-512 matrix product Y[n][rows] = X[n][cols] W^T for many inputs (the prompt pass, the
// encoder), compiled for that instruction set by function attribute and only called when the CPU
// reports it.
//
// The inputs are packed once per call into blocks of 32, k-major (Xp[block][k][32]); each task
// widens a tile of weight rows into a float panel it keeps, and runs a 12-row x 32-input register
// tile over the whole depth for every input block: every weight value broadcast feeds two FMAs,
// every packed input vector twelve.
#include "asr/kernels/Kernels.h"

#include "asr/FloatBuffer.h"
#include "asr/ThreadPool.h"

#include <immintrin.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace talvora::asr::detail {

namespace {

constexpr int kBlock = 32;  // inputs per packed block (two vectors)
constexpr int kTile = 12;   // weight rows per register tile
constexpr int kDepth = 256; // depth of one pass over the register tiles

// out[m][0..31] (+)= sum_k w[m * ws + k] * xp[k][0..31] for m < MR.
// With `accumulate`, adds to what out holds.
template <int MR>
__attribute__((target("avx512f"))) void registerTile(const float* w, size_t ws, const float* xp, int K, float* out,
                                                     bool accumulate) {
    __m512 a0[MR], a1[MR];
    if (accumulate) {
#pragma GCC unroll 12
        for (int m = 0; m < MR; ++m) {
            a0[m] = _mm512_loadu_ps(out + m * kBlock);
            a1[m] = _mm512_loadu_ps(out + m * kBlock + 16);
        }
    } else {
#pragma GCC unroll 12
        for (int m = 0; m < MR; ++m) a0[m] = a1[m] = _mm512_setzero_ps();
    }
    const float* rows[MR];
#pragma GCC unroll 12
    for (int m = 0; m < MR; ++m) rows[m] = w + m * ws;
    for (int k = 0; k < K; ++k) {
        const __m512 x0 = _mm512_load_ps(xp + static_cast<size_t>(k) * kBlock);
        const __m512 x1 = _mm512_load_ps(xp + static_cast<size_t>(k) * kBlock + 16);
#pragma GCC unroll 12
        for (int m = 0; m < MR; ++m) {
            const __m512 b = _mm512_set1_ps(rows[m][k]);
            a0[m] = _mm512_fmadd_ps(b, x0, a0[m]);
            a1[m] = _mm512_fmadd_ps(b, x1, a1[m]);
        }
    }
#pragma GCC unroll 12
    for (int m = 0; m < MR; ++m) {
        _mm512_storeu_ps(out + m * kBlock, a0[m]);
        _mm512_storeu_ps(out + m * kBlock + 16, a1[m]);
    }
}

using TileFn = void (*)(const float*, size_t, const float*, int, float*, bool);
constexpr TileFn kTiles[kTile + 1] = {nullptr,         registerTile<1>, registerTile<2>,  registerTile<3>,
                                      registerTile<4>, registerTile<5>, registerTile<6>,  registerTile<7>,
                                      registerTile<8>, registerTile<9>, registerTile<10>, registerTile<11>,
                                      registerTile<12>};

} // namespace

namespace {

// Packs X[n][K] into Xp[b][k][t] = X[b * 32 + t][k], zero past n; pieces of 64 depths of a block.
void packInputs(const float* X, int n, int K, float* xp, ThreadPool& pool) {
    const int blocks = (n + kBlock - 1) / kBlock, kSlices = (K + 63) / 64;
    const size_t blockFloats = static_cast<size_t>(K) * kBlock;
    pool.parallelFor(static_cast<size_t>(blocks) * kSlices, [&](size_t pb, size_t pe, unsigned) {
        for (size_t p = pb; p < pe; ++p) {
            const int b = static_cast<int>(p / kSlices), k0 = static_cast<int>(p % kSlices) * 64,
                      k1 = std::min(K, k0 + 64);
            float* dst = xp + b * blockFloats;
            const int t1 = std::min(kBlock, n - b * kBlock);
            for (int t = 0; t < kBlock; ++t) {
                if (t >= t1) {
                    for (int k = k0; k < k1; ++k) dst[static_cast<size_t>(k) * kBlock + t] = 0.0f;
                    continue;
                }
                const float* src = X + static_cast<size_t>(b * kBlock + t) * K;
                for (int k = k0; k < k1; ++k) dst[static_cast<size_t>(k) * kBlock + t] = src[k];
            }
        }
    });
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
            const float* xb = xp + b * blockFloats + static_cast<size_t>(k0) * kBlock;
            for (int m0 = r0, mt = 0; m0 < r1; m0 += kTile, ++mt) {
                const int mr = std::min(kTile, r1 - m0);
                kTiles[mr](panel + static_cast<size_t>(m0 - r0) * K + k0, static_cast<size_t>(K), xb, kn,
                           acc + (static_cast<size_t>(mt) * nb + (b - b0)) * kTile * kBlock, k0 > 0);
            }
        }
    }
    for (int b = b0; b < b1; ++b) {
        const int t1 = std::min(kBlock, n - b * kBlock);
        for (int m0 = r0, mt = 0; m0 < r1; m0 += kTile, ++mt) {
            const int mr = std::min(kTile, r1 - m0);
            const float* out = acc + (static_cast<size_t>(mt) * nb + (b - b0)) * kTile * kBlock;
            for (int t = 0; t < t1; ++t) {
                float* y = Y + static_cast<size_t>(b * kBlock + t) * rows + m0;
                for (int m = 0; m < mr; ++m) y[m] = out[m * kBlock + t] + (bias ? bias[m0 + m] : 0.0f);
            }
        }
    }
}

constexpr int kMaxTileRows = 48;

} // namespace

void matmulManyAvx512(const MatvecTarget* targets, size_t count, const float* X, int n, ThreadPool& pool) {
    if (count == 0 || n <= 0) return;
    const int K = targets[0].w->cols();
    const int blocks = (n + kBlock - 1) / kBlock;
    // Kept per calling thread between calls: a fresh buffer per call would be fresh zero pages.
    thread_local FloatBuffer packStore;
    float* const xp = packStore.reserve(static_cast<size_t>(blocks) * K * kBlock);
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
        thread_local FloatBuffer slabStore;
        float* sl = slabStore.reserve(static_cast<size_t>(w.rows()) * K);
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
        [&](size_t tb, size_t te, unsigned) {
            thread_local FloatBuffer panelStore, accStore;
            float* const acc = accStore.reserve(static_cast<size_t>(kMaxTileRows) * groupBlocks * kBlock);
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
                    float* p = panelStore.reserve(static_cast<size_t>(tileRows) * K);
                    dequantizeRows(w, r0, r1, p);
                    panel = p;
                }
                rowTile(panel, r0, r1, K, xp, b0, b1, n, w.bias(), targets[ti].y, w.rows(), acc);
            }
        },
        tasks);
}

void matmulAvx512(const LinearWeight& w, const float* X, int n, float* Y, ThreadPool& pool) {
    const MatvecTarget t{&w, Y};
    matmulManyAvx512(&t, 1, X, n, pool);
}

} // namespace talvora::asr::detail
