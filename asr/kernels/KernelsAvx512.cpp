// AVX-512 matrix-vector kernel for 8-bit codes (the common decoding case), compiled for that
// instruction set by function attribute and only called when the CPU reports it. Other forms
// use the AVX2 kernels.
#include "asr/kernels/Kernels.h"

#include <immintrin.h>

namespace talvora::asr::detail {

bool haveAvx512() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") && haveAvx2();
}

namespace {

__attribute__((target("avx512f,avx512bw,avx2,fma"))) void rowsQ8x4(const LinearWeight& w, int r,
                                                                 const PreparedVector& px, float* out) {
    const int group = w.groupSize(), groups = w.groupsPerRow();
    const size_t ahead = w.rowBytes() * 16;
    const uint8_t* row[4];
    const uint8_t* sc[4];
    const uint8_t* bi[4];
#pragma GCC unroll 4
    for (int i = 0; i < 4; ++i) {
        row[i] = w.rowData(r + i);
        sc[i] = w.scalesData() + static_cast<size_t>(r + i) * groups * 2;
        bi[i] = w.biasesData() + static_cast<size_t>(r + i) * groups * 2;
    }
    __m512 total[4] = {_mm512_setzero_ps(), _mm512_setzero_ps(), _mm512_setzero_ps(), _mm512_setzero_ps()};
    float biasPart[4] = {0, 0, 0, 0};
    for (int g = 0; g < groups; ++g) {
        const float* x = px.x + g * group;
#pragma GCC unroll 4
        for (int i = 0; i < 4; ++i)
            for (int off = 0; off < group; off += 64)
                _mm_prefetch(reinterpret_cast<const char*>(row[i] + ahead + g * group + off), _MM_HINT_T0);
        __m512 acc[4] = {_mm512_setzero_ps(), _mm512_setzero_ps(), _mm512_setzero_ps(), _mm512_setzero_ps()};
        for (int j = 0; j < group; j += 16) {
            const __m512 xv = _mm512_loadu_ps(x + j);
#pragma GCC unroll 4
            for (int i = 0; i < 4; ++i) {
                __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row[i] + g * group + j));
                acc[i] = _mm512_fmadd_ps(_mm512_cvtepi32_ps(_mm512_cvtepu8_epi32(b)), xv, acc[i]);
            }
        }
        const float xs = px.groupSums[g];
#pragma GCC unroll 4
        for (int i = 0; i < 4; ++i) {
            total[i] = _mm512_fmadd_ps(acc[i], _mm512_set1_ps(loadBf16(sc[i], g)), total[i]);
            biasPart[i] += loadBf16(bi[i], g) * xs;
        }
    }
#pragma GCC unroll 4
    for (int i = 0; i < 4; ++i) out[i] = _mm512_reduce_add_ps(total[i]) + biasPart[i];
}

}  // namespace

__attribute__((target("avx512f,avx512bw,avx2,fma"))) void matvecRowsAvx512(const LinearWeight& w,
                                                                         const PreparedVector& px, float* y,
                                                                         int r0, int r1) {
    const bool fast8 = w.kind() == LinearWeight::Kind::quantized && w.bits() == 8 && w.groupSize() % 16 == 0;
    if (!fast8) {
        matvecRowsAvx2(w, px, y, r0, r1);
        return;
    }
    int r = r0;
    float four[4];
    for (; r + 4 <= r1; r += 4) {
        rowsQ8x4(w, r, px, four);
        for (int i = 0; i < 4; ++i) y[r + i] = four[i] + (w.hasBias() ? w.bias()[r + i] : 0.0f);
    }
    if (r < r1) matvecRowsAvx2(w, px, y, r, r1);
}

}  // namespace talvora::asr::detail
