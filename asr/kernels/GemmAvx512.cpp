// AVX-512 matrix product Y[n][rows] = X[n][cols] W^T for many inputs (the prompt pass, the
// encoder), compiled for that instruction set by function attribute and only called when the CPU
// reports it.
//
// The inputs are packed once per call into blocks of 32, k-major (Xp[block][k][32]); the weight
// rows are widened into depth-major panels of up to 48 rows (GemmPanel.h), by each task for its
// own rows or once for the whole weight when many input blocks share it. The register tile holds
// up to 48 rows (three vectors) for up to 8 inputs: each step reads the rows' weights at one depth
// as whole vectors and broadcasts each input's value, so a partial group of inputs costs only its
// own multiply-adds, and finished vectors go straight into the rows of Y.
#include "asr/kernels/Kernels.h"

#include "asr/FloatBuffer.h"
#include "asr/ThreadPool.h"
#include "asr/kernels/GemmPanel.h"

#include <immintrin.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

namespace talvora::asr::detail {

namespace {

constexpr int kBlock = 32;  // inputs per packed block
constexpr int kInputs = 8;  // inputs per register tile
constexpr int kDepth = 256; // depth of one pass over a panel

// Where a register tile's values go: Y rows t0.. (Y rows `rows` floats long), columns m0..m0+mr.
struct TileOut {
    float* y; // Y + t0 * rows + m0
    int rows, mr;
    const float* bias; // at m0, or null
};

// y[t][m] (+)= sum_k pw[k][m] * xp[k][t] for t < NR, m < 16V, over depths [0, K); pw rows are 16V
// floats, xp rows 32. Starts from Y's values when `accumulate`; adds the bias when given.
template <int V, int NR>
__attribute__((target("avx512f,avx512bw,avx512vl"))) void
registerTile(const float* pw, const float* xp, int K, const TileOut& o, bool accumulate, const float* bias) {
    constexpr int P = 16 * V;
    const int tailRows = o.mr - 16 * (V - 1);
    const __mmask16 tail = static_cast<__mmask16>(tailRows >= 16 ? 0xFFFF : (1u << tailRows) - 1);
    __m512 acc[NR][V];
#pragma GCC unroll 8
    for (int t = 0; t < NR; ++t) {
#pragma GCC unroll 3
        for (int v = 0; v < V; ++v) {
            const float* y = o.y + static_cast<size_t>(t) * o.rows + 16 * v;
            acc[t][v] = accumulate ? _mm512_maskz_loadu_ps(v == V - 1 ? tail : 0xFFFF, y) : _mm512_setzero_ps();
        }
    }
    for (int k = 0; k < K; ++k) {
        __m512 w[V];
#pragma GCC unroll 3
        for (int v = 0; v < V; ++v) w[v] = _mm512_load_ps(pw + static_cast<size_t>(k) * P + 16 * v);
        const float* x = xp + static_cast<size_t>(k) * kBlock;
#pragma GCC unroll 8
        for (int t = 0; t < NR; ++t) {
            const __m512 b = _mm512_set1_ps(x[t]);
#pragma GCC unroll 3
            for (int v = 0; v < V; ++v) acc[t][v] = _mm512_fmadd_ps(w[v], b, acc[t][v]);
        }
    }
    __m512 bv[V];
#pragma GCC unroll 3
    for (int v = 0; v < V; ++v)
        bv[v] = bias ? _mm512_maskz_loadu_ps(v == V - 1 ? tail : 0xFFFF, bias + 16 * v) : _mm512_setzero_ps();
#pragma GCC unroll 8
    for (int t = 0; t < NR; ++t) {
#pragma GCC unroll 3
        for (int v = 0; v < V; ++v) {
            float* y = o.y + static_cast<size_t>(t) * o.rows + 16 * v;
            const __m512 r = bias ? _mm512_add_ps(acc[t][v], bv[v]) : acc[t][v];
            if (v == V - 1)
                _mm512_mask_storeu_ps(y, tail, r);
            else
                _mm512_storeu_ps(y, r);
        }
    }
}

using TileFn = void (*)(const float*, const float*, int, const TileOut&, bool, const float*);

template <int V, size_t... I>
constexpr std::array<TileFn, kInputs> tilesFor(std::index_sequence<I...>) {
    return {registerTile<V, static_cast<int>(I) + 1>...};
}
// kTiles[V - 1][NR - 1]
const std::array<TileFn, kInputs> kTiles[kPanelVectors] = {tilesFor<1>(std::make_index_sequence<kInputs>()),
                                                           tilesFor<2>(std::make_index_sequence<kInputs>()),
                                                           tilesFor<3>(std::make_index_sequence<kInputs>())};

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
                for (int i = 0; i < 16; ++i)
                    v[i] = i < rowsHere ? _mm512_maskz_loadu_ps(mask, X + static_cast<size_t>(first + i) * K + k)
                                        : _mm512_setzero_ps();
                if (depths == 16) {
                    panel_detail::storeTransposed16(v, dst + static_cast<size_t>(k) * kBlock + t0, kBlock);
                    continue;
                }
                // The row's last depths go through a buffer, so that nothing lands past them.
                panel_detail::storeTransposed16(v, tail, 16);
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

// Rows [r0, r1) held in consecutive panels of 48 rows (the last may be narrower), each
// panelFloats(48, K) floats after the previous, times the inputs of blocks [b0, b1), into Y
// (n x rows) with the bias.
void rowTile(const float* panels, int r0, int r1, int K, const float* xp, int b0, int b1, int n, const float* bias,
             float* Y, int rows) {
    const size_t blockFloats = static_cast<size_t>(K) * kBlock, panelStride = panelFloats(kPanelRows, K);
    const int t1 = std::min(n, b1 * kBlock);
    // Depth slices of one panel (48 KiB at most) that stay in cache while all inputs pass.
    for (int k0 = 0; k0 < K; k0 += kDepth) {
        const int kn = std::min(kDepth, K - k0);
        const bool last = k0 + kn == K;
        for (int m0 = r0, p = 0; m0 < r1; m0 += kPanelRows, ++p) {
            const int mr = std::min(kPanelRows, r1 - m0), V = panelVectors(mr);
            const float* pw = panels + p * panelStride + static_cast<size_t>(k0) * 16 * V;
            for (int t = b0 * kBlock; t < t1; t += kInputs) {
                const int nr = std::min(kInputs, t1 - t);
                const float* xs = xp + (t / kBlock) * blockFloats + static_cast<size_t>(k0) * kBlock + t % kBlock;
                const TileOut out{Y + static_cast<size_t>(t) * rows + m0, rows, mr, bias ? bias + m0 : nullptr};
                kTiles[V - 1][nr - 1](pw, xs, kn, out, k0 > 0, last ? out.bias : nullptr);
            }
        }
    }
}

// Rows [r0, r1) of target `target`.
struct RowRange {
    size_t target;
    int r0, r1;
};

// Every target's rows in tiles of tileRows (the last of each target may be shorter).
void splitRows(const MatvecTarget* targets, size_t count, int tileRows, std::vector<RowRange>& out) {
    out.clear();
    for (size_t i = 0; i < count; ++i)
        for (int r0 = 0; r0 < targets[i].w->rows(); r0 += tileRows)
            out.push_back({i, r0, std::min(targets[i].w->rows(), r0 + tileRows)});
}

size_t tileCount(const MatvecTarget* targets, size_t count, int tileRows) {
    size_t tiles = 0;
    for (size_t i = 0; i < count; ++i) tiles += static_cast<size_t>((targets[i].w->rows() + tileRows - 1) / tileRows);
    return tiles;
}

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
    const size_t panelStride = panelFloats(kPanelRows, K);
    // Few inputs (the prompt pass, the encoder's transformer): every task widens the panels of
    // its own rows and runs all inputs over them. Many inputs (the convolutions): the weight is
    // widened once into panels the pool shares, and tasks take groups of input blocks.
    const bool shared = count == 1 && blocks > 8;
    // Enough tasks that the pool's dynamic claiming evens out a busy machine (four a thread):
    // 48-row tiles (96 where there are rows enough), split into groups of input blocks when
    // there are too few of them (each group widens the tile's panels again), narrower tiles last.
    const size_t wanted = 4 * static_cast<size_t>(threads);
    int tileRows = kPanelRows, groupBlocks = shared ? std::min(blocks, 4) : blocks;
    if (!shared) {
        if (tileCount(targets, count, 2 * kPanelRows) >= wanted) tileRows = 2 * kPanelRows;
        const auto tasksFor = [&](int rowsPerTile, int perGroup) {
            return tileCount(targets, count, rowsPerTile) * static_cast<size_t>((blocks + perGroup - 1) / perGroup);
        };
        while (groupBlocks > 1 && tasksFor(tileRows, groupBlocks) < wanted) --groupBlocks;
        while (tileRows > 16 && tasksFor(tileRows, groupBlocks) < wanted) tileRows -= 16;
    }
    const int groups = (blocks + groupBlocks - 1) / groupBlocks;
    const float* slab = nullptr;
    if (shared) {
        const LinearWeight& w = *targets[0].w;
        const int panels = (w.rows() + kPanelRows - 1) / kPanelRows;
        thread_local FloatBuffer slabStore;
        float* sl = slabStore.reserve(static_cast<size_t>(panels) * panelStride);
        pool.parallelFor(static_cast<size_t>(panels), [&](size_t b, size_t e, unsigned) {
            thread_local FloatBuffer scratchStore;
            float* scratch = panelNeedsScratch(w) ? scratchStore.reserve(static_cast<size_t>(kPanelRows) * K) : nullptr;
            for (size_t p = b; p < e; ++p) {
                const int r0 = static_cast<int>(p) * kPanelRows;
                packPanel(w, r0, std::min(kPanelRows, w.rows() - r0), sl + p * panelStride, scratch);
            }
        });
        slab = sl;
    }
    // Tasks: (row tile, input group); a shared slab's tiles are its panels.
    // The caller's list by reference: inside the job a thread_local name is each worker's own.
    thread_local std::vector<RowRange> tileStore;
    std::vector<RowRange>& tiles = tileStore;
    splitRows(targets, count, tileRows, tiles);
    const size_t tasks = tiles.size() * static_cast<size_t>(groups);
    pool.parallelFor(
        tasks,
        [&](size_t tb, size_t te, unsigned) {
            thread_local FloatBuffer panelStore, scratchStore;
            for (size_t task = tb; task < te; ++task) {
                const RowRange& tile = tiles[task / groups];
                const int group = static_cast<int>(task % groups);
                const LinearWeight& w = *targets[tile.target].w;
                const int r0 = tile.r0, r1 = tile.r1;
                const int b0 = group * groupBlocks, b1 = std::min(blocks, b0 + groupBlocks);
                const float* panels;
                if (slab) {
                    panels = slab + static_cast<size_t>(r0 / kPanelRows) * panelStride;
                } else {
                    const int count = (r1 - r0 + kPanelRows - 1) / kPanelRows;
                    float* p = panelStore.reserve(static_cast<size_t>(count) * panelStride);
                    float* scratch =
                        panelNeedsScratch(w) ? scratchStore.reserve(static_cast<size_t>(kPanelRows) * K) : nullptr;
                    for (int m0 = r0, i = 0; m0 < r1; m0 += kPanelRows, ++i)
                        packPanel(w, m0, std::min(kPanelRows, r1 - m0), p + i * panelStride, scratch);
                    panels = p;
                }
                rowTile(panels, r0, r1, K, xp, b0, b1, n, w.bias(), targets[tile.target].y, w.rows());
            }
        },
        tasks);
}

void matmulAvx512(const LinearWeight& w, const float* X, int n, float* Y, ThreadPool& pool) {
    const MatvecTarget t{&w, Y};
    matmulManyAvx512(&t, 1, X, n, pool);
}

} // namespace talvora::asr::detail
