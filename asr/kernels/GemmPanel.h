#pragma once
// Weight panels of the AVX-512 matrix product: kPanelRows rows of W widened to float32 and laid
// out depth-major (panel[k][kPanelRows]), so the register tile's broadcasts read one contiguous
// stream. 8-bit affine codes, bfloat16 and float32 are widened straight from their stored form;
// other forms go through a row-major scratch. Only called where the CPU has AVX-512 (F, BW, VL).
#include "asr/LinearWeight.h"
#include "asr/kernels/Kernels.h"

#include <immintrin.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

// GCC 12 takes the undefined upper lanes inside the widening intrinsics for uninitialised values.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

namespace talvora::asr::detail {

constexpr int kPanelRows = 12;

// Floats of one panel for depth K: the depth rounded up to whole 16-wide chunks.
inline size_t panelFloats(int K) { return static_cast<size_t>((K + 15) / 16 * 16) * kPanelRows; }

// Whether packPanel needs a row-major scratch of kPanelRows * K floats for this weight.
inline bool panelNeedsScratch(const LinearWeight& w) {
    if (w.kind() != LinearWeight::Kind::quantized) return false;
    return w.bits() != 8 || w.groupSize() % 16 != 0;
}

namespace panel_detail {

// Values [k, k + 16) of one row (lanes past `mask` are zero or unused).
__attribute__((target("avx512f,avx512bw,avx512vl"))) inline __m512 loadBf16x16(const uint8_t* row, int k,
                                                                               __mmask16 mask) {
    const __m256i h = _mm256_maskz_loadu_epi16(mask, row + 2 * static_cast<size_t>(k));
    return _mm512_castsi512_ps(_mm512_slli_epi32(_mm512_cvtepu16_epi32(h), 16));
}

__attribute__((target("avx512f,avx512bw,avx512vl"))) inline __m512 loadQ8x16(const LinearWeight& w, int r, int k) {
    const __m128i q = _mm_loadu_si128(reinterpret_cast<const __m128i*>(w.rowData(r) + k));
    const int g = k / w.groupSize();
    const __m512 v = _mm512_cvtepi32_ps(_mm512_cvtepu8_epi32(q));
    return _mm512_fmadd_ps(v, _mm512_set1_ps(w.scale(r, g)), _mm512_set1_ps(w.groupBias(r, g)));
}

// Rows v[0..11] (16 depths each) into out[d][12] for d < 16: three 4x4 transposes per 128-bit
// lane, each lane of the result stored as four rows at one depth.
__attribute__((target("avx512f,avx512bw,avx512vl"))) inline void storeTransposed(const __m512* v, float* out) {
#pragma GCC unroll 3
    for (int g = 0; g < 3; ++g) {
        const __m512 a = v[4 * g], b = v[4 * g + 1], c = v[4 * g + 2], d = v[4 * g + 3];
        const __m512 t0 = _mm512_unpacklo_ps(a, b), t1 = _mm512_unpackhi_ps(a, b);
        const __m512 t2 = _mm512_unpacklo_ps(c, d), t3 = _mm512_unpackhi_ps(c, d);
        const __m512 u[4] = {_mm512_castpd_ps(_mm512_unpacklo_pd(_mm512_castps_pd(t0), _mm512_castps_pd(t2))),
                             _mm512_castpd_ps(_mm512_unpackhi_pd(_mm512_castps_pd(t0), _mm512_castps_pd(t2))),
                             _mm512_castpd_ps(_mm512_unpacklo_pd(_mm512_castps_pd(t1), _mm512_castps_pd(t3))),
                             _mm512_castpd_ps(_mm512_unpackhi_pd(_mm512_castps_pd(t1), _mm512_castps_pd(t3)))};
        // Lane L of u[j] holds rows 4g..4g+3 at depth 4L + j.
#pragma GCC unroll 4
        for (int j = 0; j < 4; ++j) {
            float* o = out + 4 * g + j * kPanelRows;
            _mm_storeu_ps(o, _mm512_castps512_ps128(u[j]));
            _mm_storeu_ps(o + 4 * kPanelRows, _mm512_extractf32x4_ps(u[j], 1));
            _mm_storeu_ps(o + 8 * kPanelRows, _mm512_extractf32x4_ps(u[j], 2));
            _mm_storeu_ps(o + 12 * kPanelRows, _mm512_extractf32x4_ps(u[j], 3));
        }
    }
}

} // namespace panel_detail

// Rows [r0, r0 + mr) of w (mr <= kPanelRows; the rest of the panel is zero) into out, which
// holds panelFloats(K) floats. scratch: kPanelRows * K floats when panelNeedsScratch(w).
__attribute__((target("avx512f,avx512bw,avx512vl"))) inline void packPanel(const LinearWeight& w, int r0, int mr,
                                                                           float* out, float* scratch) {
    using namespace panel_detail;
    const int K = w.cols();
    const bool q8 = w.kind() == LinearWeight::Kind::quantized && !panelNeedsScratch(w);
    const float* dense = nullptr; // row-major float rows, K apart
    if (w.kind() == LinearWeight::Kind::f32) {
        dense = reinterpret_cast<const float*>(w.rowData(r0));
    } else if (panelNeedsScratch(w)) {
        dequantizeRows(w, r0, r0 + mr, scratch);
        dense = scratch;
    }
    __m512 v[kPanelRows];
    for (int m = mr; m < kPanelRows; ++m) v[m] = _mm512_setzero_ps();
    for (int k = 0; k < K; k += 16) {
        const __mmask16 mask =
            K - k >= 16 ? static_cast<__mmask16>(0xFFFF) : static_cast<__mmask16>((1u << (K - k)) - 1);
        if (dense) {
            for (int m = 0; m < mr; ++m) v[m] = _mm512_maskz_loadu_ps(mask, dense + static_cast<size_t>(m) * K + k);
        } else if (q8) {
            for (int m = 0; m < mr; ++m) v[m] = loadQ8x16(w, r0 + m, k);
        } else {
            for (int m = 0; m < mr; ++m) v[m] = loadBf16x16(w.rowData(r0 + m), k, mask);
        }
        storeTransposed(v, out + static_cast<size_t>(k) * kPanelRows);
    }
}

} // namespace talvora::asr::detail

#pragma GCC diagnostic pop
