#pragma once
// Weight panels of the AVX-512 matrix product: up to 48 rows of W widened to float32 and laid out
// depth-major, panel[k][width] with width = the rows rounded up to whole 16-float vectors (zero
// past the last row), so the register tile reads its weight vectors as one contiguous stream.
// 8-bit affine codes, bfloat16 and float32 are widened straight from their stored form; other
// forms go through a row-major scratch. Only called where the CPU has AVX-512 (F, BW, VL).
#include "asr/LinearWeight.h"
#include "asr/kernels/Kernels.h"

#include <immintrin.h>

#include <cstdint>

namespace talvora::asr::detail {

constexpr int kPanelVectors = 3; // 16-row vectors of the widest panel
constexpr int kPanelRows = 16 * kPanelVectors;

inline int panelVectors(int rows) { return (rows + 15) / 16; }
// Floats of a panel of `rows` rows for depth K (rounded up to whole 16-deep chunks).
inline size_t panelFloats(int rows, int K) {
    return static_cast<size_t>((K + 15) / 16 * 16) * 16 * static_cast<size_t>(panelVectors(rows));
}

// Whether packPanel needs a row-major scratch of kPanelRows * K floats for this weight.
inline bool panelNeedsScratch(const LinearWeight& w) {
    if (w.kind() != LinearWeight::Kind::quantized) return false;
    return w.bits() != 8 || w.groupSize() % 16 != 0;
}

namespace panel_detail {

// Values [k, k + 16) of one row; lanes outside `mask` are zero.
__attribute__((target("avx512f,avx512bw,avx512vl"))) inline __m512 loadBf16x16(const uint8_t* row, int k,
                                                                               __mmask16 mask) {
    const __m256i h = _mm256_maskz_loadu_epi16(mask, row + 2 * static_cast<size_t>(k));
    return _mm512_castsi512_ps(_mm512_slli_epi32(_mm512_maskz_cvtepu16_epi32(0xFFFF, h), 16));
}

// 8-bit codes [k, k + 16) of row r, inside one quantization group.
__attribute__((target("avx512f,avx512bw,avx512vl"))) inline __m512 loadQ8x16(const LinearWeight& w, int r, int k) {
    const __m128i q = _mm_loadu_si128(reinterpret_cast<const __m128i*>(w.rowData(r) + k));
    const int g = k / w.groupSize();
    const __m512 v = _mm512_cvtepi32_ps(_mm512_maskz_cvtepu8_epi32(0xFFFF, q));
    return _mm512_fmadd_ps(v, _mm512_set1_ps(w.scale(r, g)), _mm512_set1_ps(w.groupBias(r, g)));
}

// Rows v[0..15] (16 depths each) into out[d * stride + 0..15] for d < 16: 4x4 transposes inside
// each 128-bit lane, then a 4x4 transpose of the lanes.
__attribute__((target("avx512f,avx512bw,avx512vl"))) inline void storeTransposed16(const __m512* v, float* out,
                                                                                   size_t stride) {
    __m512 u[4][4]; // lane L of u[q][j]: rows 4q..4q+3 at depth 4L + j
#pragma GCC unroll 4
    for (int q = 0; q < 4; ++q) {
        const __m512 t0 = _mm512_unpacklo_ps(v[4 * q], v[4 * q + 1]), t1 = _mm512_unpackhi_ps(v[4 * q], v[4 * q + 1]);
        const __m512 t2 = _mm512_unpacklo_ps(v[4 * q + 2], v[4 * q + 3]),
                     t3 = _mm512_unpackhi_ps(v[4 * q + 2], v[4 * q + 3]);
        u[q][0] = _mm512_castpd_ps(_mm512_unpacklo_pd(_mm512_castps_pd(t0), _mm512_castps_pd(t2)));
        u[q][1] = _mm512_castpd_ps(_mm512_unpackhi_pd(_mm512_castps_pd(t0), _mm512_castps_pd(t2)));
        u[q][2] = _mm512_castpd_ps(_mm512_unpacklo_pd(_mm512_castps_pd(t1), _mm512_castps_pd(t3)));
        u[q][3] = _mm512_castpd_ps(_mm512_unpackhi_pd(_mm512_castps_pd(t1), _mm512_castps_pd(t3)));
    }
#pragma GCC unroll 4
    for (int j = 0; j < 4; ++j) {
        const __m512 s0 = _mm512_shuffle_f32x4(u[0][j], u[1][j], 0x44),
                     s1 = _mm512_shuffle_f32x4(u[0][j], u[1][j], 0xEE);
        const __m512 s2 = _mm512_shuffle_f32x4(u[2][j], u[3][j], 0x44),
                     s3 = _mm512_shuffle_f32x4(u[2][j], u[3][j], 0xEE);
        _mm512_storeu_ps(out + static_cast<size_t>(j) * stride, _mm512_shuffle_f32x4(s0, s2, 0x88));
        _mm512_storeu_ps(out + static_cast<size_t>(4 + j) * stride, _mm512_shuffle_f32x4(s0, s2, 0xDD));
        _mm512_storeu_ps(out + static_cast<size_t>(8 + j) * stride, _mm512_shuffle_f32x4(s1, s3, 0x88));
        _mm512_storeu_ps(out + static_cast<size_t>(12 + j) * stride, _mm512_shuffle_f32x4(s1, s3, 0xDD));
    }
}

} // namespace panel_detail

// Rows [r0, r0 + rows) of w (rows <= kPanelRows) into out, which holds panelFloats(rows, K)
// floats. scratch: kPanelRows * K floats when panelNeedsScratch(w).
__attribute__((target("avx512f,avx512bw,avx512vl"))) inline void packPanel(const LinearWeight& w, int r0, int rows,
                                                                           float* out, float* scratch) {
    using namespace panel_detail;
    const int K = w.cols();
    const size_t stride = static_cast<size_t>(16) * panelVectors(rows);
    const bool q8 = w.kind() == LinearWeight::Kind::quantized && !panelNeedsScratch(w);
    const float* dense = nullptr; // row-major float rows, K apart
    if (w.kind() == LinearWeight::Kind::f32) {
        dense = reinterpret_cast<const float*>(w.rowData(r0));
    } else if (panelNeedsScratch(w)) {
        dequantizeRows(w, r0, r0 + rows, scratch);
        dense = scratch;
    }
    __m512 v[16];
    for (int g = 0; g * 16 < rows; ++g) {
        const int m0 = g * 16, mr = rows - m0 < 16 ? rows - m0 : 16;
        for (int m = mr; m < 16; ++m) v[m] = _mm512_setzero_ps();
        for (int k = 0; k < K; k += 16) {
            const __mmask16 mask =
                K - k >= 16 ? static_cast<__mmask16>(0xFFFF) : static_cast<__mmask16>((1u << (K - k)) - 1);
            if (dense) {
                for (int m = 0; m < mr; ++m)
                    v[m] = _mm512_maskz_loadu_ps(mask, dense + static_cast<size_t>(m0 + m) * K + k);
            } else if (q8) {
                for (int m = 0; m < mr; ++m) v[m] = loadQ8x16(w, r0 + m0 + m, k);
            } else {
                for (int m = 0; m < mr; ++m) v[m] = loadBf16x16(w.rowData(r0 + m0 + m), k, mask);
            }
            storeTransposed16(v, out + static_cast<size_t>(k) * stride + m0, stride);
        }
    }
}

} // namespace talvora::asr::detail
