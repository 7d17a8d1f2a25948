#pragma once
// Register transposes of the AVX-512 matrix product (GemmAvx512.cpp), where it turns rows of
// floats into columns: a 4 x 4 transpose inside every 128-bit lane, and a full 16 x 16 one. Only
// called where the CPU has AVX-512 (F, BW, VL).
#include <immintrin.h>

#include <cstddef>

namespace talvora::asr::detail {

// Four rows a..d of 16 values: lane L of u[j] holds the rows' values 4L + j.
__attribute__((target("avx512f,avx512bw,avx512vl"))) inline void transpose4x4Lanes(__m512 a, __m512 b, __m512 c,
                                                                                   __m512 d, __m512* u) {
    const __m512 t0 = _mm512_unpacklo_ps(a, b), t1 = _mm512_unpackhi_ps(a, b);
    const __m512 t2 = _mm512_unpacklo_ps(c, d), t3 = _mm512_unpackhi_ps(c, d);
    u[0] = _mm512_castpd_ps(_mm512_unpacklo_pd(_mm512_castps_pd(t0), _mm512_castps_pd(t2)));
    u[1] = _mm512_castpd_ps(_mm512_unpackhi_pd(_mm512_castps_pd(t0), _mm512_castps_pd(t2)));
    u[2] = _mm512_castpd_ps(_mm512_unpacklo_pd(_mm512_castps_pd(t1), _mm512_castps_pd(t3)));
    u[3] = _mm512_castpd_ps(_mm512_unpackhi_pd(_mm512_castps_pd(t1), _mm512_castps_pd(t3)));
}

// Rows v[0..15] (16 values each) into out[d * stride + 0..15] for d < 16.
__attribute__((target("avx512f,avx512bw,avx512vl"))) inline void storeTransposed16(const __m512* v, float* out,
                                                                                   size_t stride) {
    __m512 u[4][4]; // lane L of u[q][j]: rows 4q..4q+3 at value 4L + j
#pragma GCC unroll 4
    for (int q = 0; q < 4; ++q) transpose4x4Lanes(v[4 * q], v[4 * q + 1], v[4 * q + 2], v[4 * q + 3], u[q]);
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

} // namespace talvora::asr::detail
