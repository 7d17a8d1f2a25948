// AVX-512 matrix product Y[n][rows] = X[n][cols] W^T for many inputs (the prompt pass, the
// encoder), compiled for that instruction set by function attribute and only called when the CPU
// reports it.
//
// The inputs are packed once per call into blocks of 32, k-major (Xp[block][k][32]); the weight
// rows are widened into depth-major panels of 12 rows (GemmPanel.h), by each task for its own
// rows or once for the whole weight when many input blocks share it. A 12-row x 32-input register
// tile runs over a depth slice: each step reads two input vectors and twelve consecutive panel
// floats, and every broadcast feeds two FMAs. The last slice transposes the tile in registers
// and stores it into Y with the bias.
#include "asr/kernels/Kernels.h"

#include "asr/FloatBuffer.h"
#include "asr/ThreadPool.h"
#include "asr/kernels/GemmPanel.h"

#include <immintrin.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace talvora::asr::detail {

namespace {

constexpr int kBlock = 32;        // inputs per packed block (two vectors)
constexpr int kTile = kPanelRows; // weight rows per register tile
constexpr int kDepth = 256;       // depth of one pass over the register tiles
constexpr int kTileFloats = kTile * kBlock;

// Where a register tile's finished values go: Y rows [t0, t0 + inputs), columns [m0, m0 + mr).
struct TileOut {
    float* Y;
    int rows; // Y's row length
    int t0, inputs, m0, mr;
    const float* bias; // of the whole weight, or null
};

// Stores one 16-input half of the tile (acc[m] holds row m for inputs t0 + half * 16 + 0..15).
__attribute__((target("avx512f,avx512bw,avx512vl"))) inline void storeHalf(const __m512* acc, int half,
                                                                           const TileOut& o) {
    const int tBase = half * 16;
    if (tBase >= o.inputs) return;
#pragma GCC unroll 3
    for (int g = 0; g < 3; ++g) {
        if (4 * g >= o.mr) break;
        const int left = o.mr - 4 * g;
        const __mmask8 rowMask = static_cast<__mmask8>(left >= 4 ? 0xF : (1u << left) - 1);
        __m512 a = acc[4 * g], b = acc[4 * g + 1], c = acc[4 * g + 2], d = acc[4 * g + 3];
        const __m512 t0 = _mm512_unpacklo_ps(a, b), t1 = _mm512_unpackhi_ps(a, b);
        const __m512 t2 = _mm512_unpacklo_ps(c, d), t3 = _mm512_unpackhi_ps(c, d);
        __m512 u[4] = {_mm512_castpd_ps(_mm512_unpacklo_pd(_mm512_castps_pd(t0), _mm512_castps_pd(t2))),
                       _mm512_castpd_ps(_mm512_unpackhi_pd(_mm512_castps_pd(t0), _mm512_castps_pd(t2))),
                       _mm512_castpd_ps(_mm512_unpacklo_pd(_mm512_castps_pd(t1), _mm512_castps_pd(t3))),
                       _mm512_castpd_ps(_mm512_unpackhi_pd(_mm512_castps_pd(t1), _mm512_castps_pd(t3)))};
        if (o.bias) {
            const __m512 bv = _mm512_broadcast_f32x4(_mm_maskz_loadu_ps(rowMask, o.bias + o.m0 + 4 * g));
            for (auto& x : u) x = _mm512_add_ps(x, bv);
        }
        // Lane L of u[j]: rows 4g..4g+3 of input tBase + 4L + j.
        float* base = o.Y + static_cast<size_t>(o.t0 + tBase) * o.rows + o.m0 + 4 * g;
        const int inputs = std::min(16, o.inputs - tBase);
#pragma GCC unroll 4
        for (int L = 0; L < 4; ++L) {
#pragma GCC unroll 4
            for (int j = 0; j < 4; ++j) {
                const int t = 4 * L + j;
                if (t >= inputs) break;
                __m128 lane = L == 0   ? _mm512_castps512_ps128(u[j])
                              : L == 1 ? _mm512_extractf32x4_ps(u[j], 1)
                              : L == 2 ? _mm512_extractf32x4_ps(u[j], 2)
                                       : _mm512_extractf32x4_ps(u[j], 3);
                _mm_mask_storeu_ps(base + static_cast<size_t>(t) * o.rows, rowMask, lane);
            }
        }
    }
}

// The register tile over depths [0, K) of panel (pw[k][12]) and packed inputs (xp[k][32]).
// Starts from acc's partial sums when `accumulate`; stores the finished tile through `out` when
// given, else its partial sums back into acc.
__attribute__((target("avx512f,avx512bw,avx512vl"))) void
registerTile(const float* pw, const float* xp, int K, float* acc, bool accumulate, const TileOut* out) {
    __m512 a0[kTile], a1[kTile];
    if (accumulate) {
#pragma GCC unroll 12
        for (int m = 0; m < kTile; ++m) {
            a0[m] = _mm512_load_ps(acc + m * kBlock);
            a1[m] = _mm512_load_ps(acc + m * kBlock + 16);
        }
    } else {
#pragma GCC unroll 12
        for (int m = 0; m < kTile; ++m) a0[m] = a1[m] = _mm512_setzero_ps();
    }
    for (int k = 0; k < K; ++k) {
        const __m512 x0 = _mm512_load_ps(xp + static_cast<size_t>(k) * kBlock);
        const __m512 x1 = _mm512_load_ps(xp + static_cast<size_t>(k) * kBlock + 16);
        const float* w = pw + static_cast<size_t>(k) * kTile;
#pragma GCC unroll 12
        for (int m = 0; m < kTile; ++m) {
            const __m512 b = _mm512_set1_ps(w[m]);
            a0[m] = _mm512_fmadd_ps(b, x0, a0[m]);
            a1[m] = _mm512_fmadd_ps(b, x1, a1[m]);
        }
    }
    if (out) {
        storeHalf(a0, 0, *out);
        storeHalf(a1, 1, *out);
        return;
    }
#pragma GCC unroll 12
    for (int m = 0; m < kTile; ++m) {
        _mm512_store_ps(acc + m * kBlock, a0[m]);
        _mm512_store_ps(acc + m * kBlock + 16, a1[m]);
    }
}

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

// Rows [r0, r1) (panels of 12 rows, panelFloats(K) apart, the first holding row r0) times input
// blocks [b0, b1) into Y (n x rows), bias added. acc: room for the row tile's register tiles of
// those blocks.
void rowTile(const float* panels, int r0, int r1, int K, const float* xp, int b0, int b1, int n, const float* bias,
             float* Y, int rows, float* acc) {
    const size_t blockFloats = static_cast<size_t>(K) * kBlock, panelStride = panelFloats(K);
    const int nb = b1 - b0;
    // Depth slices whose packed inputs (32 KiB a block) stay in cache while every register tile
    // of the row tile passes over them.
    for (int k0 = 0; k0 < K; k0 += kDepth) {
        const int kn = std::min(kDepth, K - k0);
        const bool last = k0 + kn == K;
        for (int b = b0; b < b1; ++b) {
            const float* xb = xp + b * blockFloats + static_cast<size_t>(k0) * kBlock;
            for (int m0 = r0, mt = 0; m0 < r1; m0 += kTile, ++mt) {
                const TileOut out{Y,   rows, b * kBlock, std::min(kBlock, n - b * kBlock), m0, std::min(kTile, r1 - m0),
                                  bias};
                registerTile(panels + mt * panelStride + static_cast<size_t>(k0) * kTile, xb, kn,
                             acc + (static_cast<size_t>(mt) * nb + (b - b0)) * kTileFloats, k0 > 0,
                             last ? &out : nullptr);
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
    const size_t panelStride = panelFloats(K);
    // Few inputs (the prompt pass, the encoder's transformer): every task widens the panels of
    // its own rows and runs all inputs over them. Many inputs (the convolutions): the weight is
    // widened once into panels the pool shares, and tasks take groups of input blocks.
    const bool shared = count == 1 && blocks > 8;
    const int groupBlocks = shared ? std::min(blocks, 4) : blocks;
    const int groups = (blocks + groupBlocks - 1) / groupBlocks;
    size_t totalRows = 0;
    for (size_t i = 0; i < count; ++i) totalRows += static_cast<size_t>(targets[i].w->rows());
    int tileRows = kMaxTileRows;
    while (tileRows > kTile && static_cast<long>((totalRows + tileRows - 1) / tileRows) * groups < 4L * threads)
        tileRows -= kTile;
    const float* slab = nullptr;
    if (shared) {
        const LinearWeight& w = *targets[0].w;
        const int panels = (w.rows() + kTile - 1) / kTile;
        thread_local FloatBuffer slabStore;
        float* sl = slabStore.reserve(static_cast<size_t>(panels) * panelStride);
        pool.parallelFor(static_cast<size_t>(panels), [&](size_t b, size_t e, unsigned) {
            thread_local FloatBuffer scratchStore;
            float* scratch = panelNeedsScratch(w) ? scratchStore.reserve(static_cast<size_t>(kTile) * K) : nullptr;
            for (size_t p = b; p < e; ++p) {
                const int r0 = static_cast<int>(p) * kTile;
                packPanel(w, r0, std::min(kTile, w.rows() - r0), sl + p * panelStride, scratch);
            }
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
            thread_local FloatBuffer panelStore, accStore, scratchStore;
            float* const acc = accStore.reserve(static_cast<size_t>(kMaxTileRows / kTile) * groupBlocks * kTileFloats);
            size_t ti = 0;
            for (size_t task = tb; task < te; ++task) {
                while (task >= firstTask[ti + 1]) ++ti;
                const LinearWeight& w = *targets[ti].w;
                const size_t local = task - firstTask[ti];
                const int tile = static_cast<int>(local / groups), group = static_cast<int>(local % groups);
                const int r0 = tile * tileRows, r1 = std::min(w.rows(), r0 + tileRows);
                const int b0 = group * groupBlocks, b1 = std::min(blocks, b0 + groupBlocks);
                const float* panels;
                if (slab) {
                    panels = slab + static_cast<size_t>(r0 / kTile) * panelStride;
                } else {
                    float* p = panelStore.reserve(static_cast<size_t>(kMaxTileRows / kTile) * panelStride);
                    float* scratch =
                        panelNeedsScratch(w) ? scratchStore.reserve(static_cast<size_t>(kTile) * K) : nullptr;
                    for (int m0 = r0, mt = 0; m0 < r1; m0 += kTile, ++mt)
                        packPanel(w, m0, std::min(kTile, r1 - m0), p + mt * panelStride, scratch);
                    panels = p;
                }
                rowTile(panels, r0, r1, K, xp, b0, b1, n, w.bias(), targets[ti].y, w.rows(), acc);
            }
        },
        tasks);
}

void matmulAvx512(const LinearWeight& w, const float* X, int n, float* Y, ThreadPool& pool) {
    const MatvecTarget t{&w, Y};
    matmulManyAvx512(&t, 1, X, n, pool);
}

} // namespace talvora::asr::detail
