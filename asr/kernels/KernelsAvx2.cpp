// AVX2 + FMA matrix-vector kernels, compiled for that instruction set by function attribute and
// only called when the CPU reports it.
#include "asr/kernels/Kernels.h"

#include <immintrin.h>

#include <cstring>

namespace talvora::asr::detail {

bool haveAvx2() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
}

namespace {

__attribute__((target("avx2,fma"))) inline float hsum(__m256 v) {
    __m128 lo = _mm256_castps256_ps128(v), hi = _mm256_extractf128_ps(v, 1);
    lo = _mm_add_ps(lo, hi);
    lo = _mm_add_ps(lo, _mm_movehl_ps(lo, lo));
    lo = _mm_add_ss(lo, _mm_shuffle_ps(lo, lo, 1));
    return _mm_cvtss_f32(lo);
}

__attribute__((target("avx2,fma"))) inline __m256 load8Bf16(const uint8_t* p) {
    __m128i h = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    return _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_cvtepu16_epi32(h), 16));
}

__attribute__((target("avx2,fma"))) inline __m256 scalesOf(float s) { return _mm256_set1_ps(s); }

__attribute__((target("avx2,fma"))) float rowQ8(const LinearWeight& w, int r, const PreparedVector& px) {
    const uint8_t* row = w.rowData(r);
    const int group = w.groupSize(), groups = w.groupsPerRow();
    const uint8_t* sc = w.scalesData() + static_cast<size_t>(r) * groups * 2;
    const uint8_t* bi = w.biasesData() + static_cast<size_t>(r) * groups * 2;
    __m256 total = _mm256_setzero_ps();
    float biasPart = 0;
    for (int g = 0; g < groups; ++g) {
        const uint8_t* q = row + g * group;
        const float* x = px.x + g * group;
        __m256 a0 = _mm256_setzero_ps(), a1 = _mm256_setzero_ps();
        for (int j = 0; j < group; j += 16) {
            __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q + j));
            __m256 q0 = _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(b));
            __m256 q1 = _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(_mm_srli_si128(b, 8)));
            a0 = _mm256_fmadd_ps(q0, _mm256_loadu_ps(x + j), a0);
            a1 = _mm256_fmadd_ps(q1, _mm256_loadu_ps(x + j + 8), a1);
        }
        total = _mm256_fmadd_ps(_mm256_add_ps(a0, a1), scalesOf(loadBf16(sc, g)), total);
        biasPart += loadBf16(bi, g) * px.groupSums[g];
    }
    return hsum(total) + biasPart;
}

__attribute__((target("avx2,fma"))) float rowQ4(const LinearWeight& w, int r, const PreparedVector& px) {
    const uint8_t* row = w.rowData(r);
    const int group = w.groupSize(), groups = w.groupsPerRow();
    const uint8_t* sc = w.scalesData() + static_cast<size_t>(r) * groups * 2;
    const uint8_t* bi = w.biasesData() + static_cast<size_t>(r) * groups * 2;
    const __m256i mask = _mm256_set1_epi32(15);
    __m256 total = _mm256_setzero_ps();
    float biasPart = 0;
    for (int g = 0; g < groups; ++g) {
        const uint8_t* q = row + g * group / 2;
        const float* x = px.deinterleaved.data() + g * group;
        __m256 a0 = _mm256_setzero_ps(), a1 = _mm256_setzero_ps();
        for (int j = 0; j < group; j += 16) {
            __m256i b = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(q + j / 2)));
            __m256 lo = _mm256_cvtepi32_ps(_mm256_and_si256(b, mask));
            __m256 hi = _mm256_cvtepi32_ps(_mm256_srli_epi32(b, 4));
            a0 = _mm256_fmadd_ps(lo, _mm256_loadu_ps(x + j), a0);
            a1 = _mm256_fmadd_ps(hi, _mm256_loadu_ps(x + j + 8), a1);
        }
        total = _mm256_fmadd_ps(_mm256_add_ps(a0, a1), scalesOf(loadBf16(sc, g)), total);
        biasPart += loadBf16(bi, g) * px.groupSums[g];
    }
    return hsum(total) + biasPart;
}

__attribute__((target("avx2,fma"))) float rowBf16(const LinearWeight& w, int r, const float* x) {
    const uint8_t* row = w.rowData(r);
    const int cols = w.cols();
    __m256 a0 = _mm256_setzero_ps(), a1 = _mm256_setzero_ps();
    int c = 0;
    for (; c + 16 <= cols; c += 16) {
        a0 = _mm256_fmadd_ps(load8Bf16(row + 2 * c), _mm256_loadu_ps(x + c), a0);
        a1 = _mm256_fmadd_ps(load8Bf16(row + 2 * c + 16), _mm256_loadu_ps(x + c + 8), a1);
    }
    float acc = hsum(_mm256_add_ps(a0, a1));
    for (; c < cols; ++c) acc += loadBf16(row, c) * x[c];
    return acc;
}

}  // namespace

__attribute__((target("avx2,fma"))) void matvecRowsAvx2(const LinearWeight& w, const PreparedVector& px, float* y,
                                                        int r0, int r1) {
    const bool q = w.kind() == LinearWeight::Kind::quantized;
    const bool fast8 = q && w.bits() == 8 && w.groupSize() % 16 == 0;
    const bool fast4 = q && w.bits() == 4 && w.groupSize() % 16 == 0 && !px.deinterleaved.empty();
    const bool fastBf = w.kind() == LinearWeight::Kind::bf16;
    if (!fast8 && !fast4 && !fastBf) {
        matvecRowsGeneric(w, px, y, r0, r1);
        return;
    }
    for (int r = r0; r < r1; ++r) {
        float v = fast8 ? rowQ8(w, r, px) : fast4 ? rowQ4(w, r, px) : rowBf16(w, r, px.x);
        y[r] = v + (w.hasBias() ? w.bias()[r] : 0.0f);
    }
}

}  // namespace talvora::asr::detail
