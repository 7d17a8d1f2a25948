// AVX-512 matrix product Y[n][rows] = X[n][cols] W^T for many inputs (the prompt pass, the
// encoder), compiled for that instruction set by function attribute and only called when the CPU
// reports it.
//
// The inputs are packed once per call into blocks of 32, k-major (Xp[block][k][32]); each task
// widens a tile of weight rows into a float panel it keeps, and runs a 12-row x 32-input register
// tile over the whole depth for every input block: every weight value broadcast feeds two FMAs,
// every packed input vector twelve.
#include "asr/kernels/Kernels.h"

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

struct AlignedFloats {
    float* data = nullptr;
    size_t size = 0;
    ~AlignedFloats() { std::free(data); }
    float* reserve(size_t n) {
        if (n > size) {
            std::free(data);
            size = (n + 4095) & ~size_t{4095};
            data = static_cast<float*>(std::aligned_alloc(64, size * sizeof(float)));
        }
        return data;
    }
};

// out[m][0..31] = sum_k w[m * ws + k] * xp[k][0..31] for m < MR.
template <int MR>
__attribute__((target("avx512f"))) void registerTile(const float* w, size_t ws, const float* xp, int K, float* out) {
    __m512 a0[MR], a1[MR];
#pragma GCC unroll 12
    for (int m = 0; m < MR; ++m) a0[m] = a1[m] = _mm512_setzero_ps();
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

using TileFn = void (*)(const float*, size_t, const float*, int, float*);
constexpr TileFn kTiles[kTile + 1] = {nullptr,          registerTile<1>, registerTile<2>,  registerTile<3>, registerTile<4>,
                                      registerTile<5>,  registerTile<6>, registerTile<7>,  registerTile<8>, registerTile<9>,
                                      registerTile<10>, registerTile<11>, registerTile<12>};

}  // namespace

__attribute__((target("avx512f"))) void matmulAvx512(const LinearWeight& w, const float* X, int n, float* Y,
                                                     ThreadPool& pool) {
    const int rows = w.rows(), K = w.cols();
    const int blocks = (n + kBlock - 1) / kBlock;
    const size_t blockFloats = static_cast<size_t>(K) * kBlock;
    // Kept per calling thread between calls: a fresh buffer per call would be fresh zero pages.
    thread_local AlignedFloats packStore;
    float* const xp = packStore.reserve(static_cast<size_t>(blocks) * blockFloats);
    // Pack: Xp[b][k][t] = X[b * 32 + t][k], zero past n. Pieces of 64 depths of one block.
    const int kSlices = (K + 63) / 64;
    pool.parallelFor(static_cast<size_t>(blocks) * kSlices, [&](size_t pb, size_t pe, unsigned) {
        for (size_t p = pb; p < pe; ++p) {
            const int b = static_cast<int>(p / kSlices), k0 = static_cast<int>(p % kSlices) * 64, k1 = std::min(K, k0 + 64);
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

    // Row tiles: multiples of the register tile, small enough that the pool gets several each.
    const int threads = static_cast<int>(pool.size());
    int tileRows = 48;
    while (tileRows > kTile && (rows + tileRows - 1) / tileRows < 4 * threads) tileRows -= kTile;
    const int rowTiles = (rows + tileRows - 1) / tileRows;
    const bool direct = w.kind() == LinearWeight::Kind::f32;
    const float* bias = w.bias();
    pool.parallelFor(static_cast<size_t>(rowTiles), [&](size_t tb, size_t te, unsigned) {
        thread_local AlignedFloats panelStore;
        alignas(64) float out[kTile * kBlock];
        for (size_t tile = tb; tile < te; ++tile) {
            const int r0 = static_cast<int>(tile) * tileRows, r1 = std::min(rows, r0 + tileRows);
            const float* panel;
            if (direct) {
                panel = reinterpret_cast<const float*>(w.rowData(r0));
            } else {
                float* p = panelStore.reserve(static_cast<size_t>(tileRows) * K);
                dequantizeRows(w, r0, r1, p);
                panel = p;
            }
            for (int b = 0; b < blocks; ++b) {
                const float* xb = xp + b * blockFloats;
                const int t1 = std::min(kBlock, n - b * kBlock);
                for (int m0 = r0; m0 < r1; m0 += kTile) {
                    const int mr = std::min(kTile, r1 - m0);
                    kTiles[mr](panel + static_cast<size_t>(m0 - r0) * K, static_cast<size_t>(K), xb, K, out);
                    for (int t = 0; t < t1; ++t) {
                        float* y = Y + static_cast<size_t>(b * kBlock + t) * rows + m0;
                        for (int m = 0; m < mr; ++m) y[m] = out[m * kBlock + t] + (bias ? bias[m0 + m] : 0.0f);
                    }
                }
            }
        }
    }, static_cast<size_t>(rowTiles));
}

}  // namespace talvora::asr::detail
