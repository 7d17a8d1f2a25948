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

// Four rows at once: independent accumulator chains hide the FMA latency, and each x load
// serves four rows.
__attribute__((target("avx2,fma"))) void rowsQ8x4(const LinearWeight& w, int r, const PreparedVector& px, float* out) {
    const int group = w.groupSize(), groups = w.groupsPerRow();
    const uint8_t* row[4];
    const uint8_t* sc[4];
    const uint8_t* bi[4];
#pragma GCC unroll 4
    for (int i = 0; i < 4; ++i) {
        row[i] = w.rowData(r + i);
        sc[i] = w.scalesData() + static_cast<size_t>(r + i) * groups * 2;
        bi[i] = w.biasesData() + static_cast<size_t>(r + i) * groups * 2;
    }
    __m256 total[4] = {_mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps()};
    float biasPart[4] = {0, 0, 0, 0};
    // Prefetch distance: the same place 16 rows further on (past the end only within the mapping
    // or harmlessly: prefetches never fault).
    const size_t ahead = w.rowBytes() * 16;
    for (int g = 0; g < groups; ++g) {
        const float* x = px.x + g * group;
        __m256 acc[4] = {_mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps()};
        // Weights come from 4 KiB page-cache pages, where the hardware prefetcher stops at
        // every page: fetch the next rows' codes ourselves.
#pragma GCC unroll 4
        for (int i = 0; i < 4; ++i)
            for (int off = 0; off < group; off += 64)
                _mm_prefetch(reinterpret_cast<const char*>(row[i] + ahead + g * group + off), _MM_HINT_T0);
        for (int j = 0; j < group; j += 8) {
            const __m256 xv = _mm256_loadu_ps(x + j);
#pragma GCC unroll 4
            for (int i = 0; i < 4; ++i) {
                __m128i b = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(row[i] + g * group + j));
                acc[i] = _mm256_fmadd_ps(_mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(b)), xv, acc[i]);
            }
        }
        const float xs = px.groupSums[g];
#pragma GCC unroll 4
        for (int i = 0; i < 4; ++i) {
            total[i] = _mm256_fmadd_ps(acc[i], _mm256_set1_ps(loadBf16(sc[i], g)), total[i]);
            biasPart[i] += loadBf16(bi[i], g) * xs;
        }
    }
#pragma GCC unroll 4
    for (int i = 0; i < 4; ++i) out[i] = hsum(total[i]) + biasPart[i];
}

__attribute__((target("avx2,fma"))) void rowsQ4x4(const LinearWeight& w, int r, const PreparedVector& px, float* out) {
    const int group = w.groupSize(), groups = w.groupsPerRow();
    const __m256i mask = _mm256_set1_epi32(15);
    const uint8_t* row[4];
    const uint8_t* sc[4];
    const uint8_t* bi[4];
#pragma GCC unroll 4
    for (int i = 0; i < 4; ++i) {
        row[i] = w.rowData(r + i);
        sc[i] = w.scalesData() + static_cast<size_t>(r + i) * groups * 2;
        bi[i] = w.biasesData() + static_cast<size_t>(r + i) * groups * 2;
    }
    __m256 total[4] = {_mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps()};
    float biasPart[4] = {0, 0, 0, 0};
    // Prefetch distance: the same place 16 rows further on (past the end only within the mapping
    // or harmlessly: prefetches never fault).
    const size_t ahead = w.rowBytes() * 16;
    for (int g = 0; g < groups; ++g) {
        const float* x = px.deinterleaved.data() + g * group;
        __m256 acc[4] = {_mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps()};
#pragma GCC unroll 4
        for (int i = 0; i < 4; ++i)
            for (int off = 0; off < group / 2; off += 64)
                _mm_prefetch(reinterpret_cast<const char*>(row[i] + ahead + g * group / 2 + off), _MM_HINT_T0);
        for (int j = 0; j < group; j += 16) {
            const __m256 xe = _mm256_loadu_ps(x + j), xo = _mm256_loadu_ps(x + j + 8);
#pragma GCC unroll 4
            for (int i = 0; i < 4; ++i) {
                __m256i b = _mm256_cvtepu8_epi32(
                    _mm_loadl_epi64(reinterpret_cast<const __m128i*>(row[i] + (g * group + j) / 2)));
                acc[i] = _mm256_fmadd_ps(_mm256_cvtepi32_ps(_mm256_and_si256(b, mask)), xe, acc[i]);
                acc[i] = _mm256_fmadd_ps(_mm256_cvtepi32_ps(_mm256_srli_epi32(b, 4)), xo, acc[i]);
            }
        }
        const float xs = px.groupSums[g];
#pragma GCC unroll 4
        for (int i = 0; i < 4; ++i) {
            total[i] = _mm256_fmadd_ps(acc[i], _mm256_set1_ps(loadBf16(sc[i], g)), total[i]);
            biasPart[i] += loadBf16(bi[i], g) * xs;
        }
    }
#pragma GCC unroll 4
    for (int i = 0; i < 4; ++i) out[i] = hsum(total[i]) + biasPart[i];
}

} // namespace

__attribute__((target("avx2,fma"))) bool dequantizeRowsAvx2(const LinearWeight& w, int r0, int r1, float* out) {
    const size_t cols = static_cast<size_t>(w.cols());
    if (w.kind() == LinearWeight::Kind::bf16) {
        if (cols % 8 != 0) return false;
        for (int r = r0; r < r1; ++r) {
            const uint8_t* row = w.rowData(r);
            float* o = out + static_cast<size_t>(r - r0) * cols;
            for (size_t c = 0; c < cols; c += 8) _mm256_storeu_ps(o + c, load8Bf16(row + 2 * c));
        }
        return true;
    }
    if (w.kind() != LinearWeight::Kind::quantized || w.groupSize() % 16 != 0 || (w.bits() != 8 && w.bits() != 4))
        return false;
    const int group = w.groupSize(), groups = w.groupsPerRow();
    const __m256i mask = _mm256_set1_epi32(15);
    for (int r = r0; r < r1; ++r) {
        const uint8_t* row = w.rowData(r);
        float* o = out + static_cast<size_t>(r - r0) * cols;
        for (int g = 0; g < groups; ++g) {
            const __m256 s = _mm256_set1_ps(w.scale(r, g)), b = _mm256_set1_ps(w.groupBias(r, g));
            float* og = o + static_cast<size_t>(g) * group;
            if (w.bits() == 8) {
                const uint8_t* q = row + g * group;
                for (int j = 0; j < group; j += 8) {
                    __m256 v = _mm256_cvtepi32_ps(
                        _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(q + j))));
                    _mm256_storeu_ps(og + j, _mm256_fmadd_ps(v, s, b));
                }
            } else {
                const uint8_t* q = row + g * group / 2;
                for (int j = 0; j < group; j += 16) {
                    __m256i bytes = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(q + j / 2)));
                    __m256 lo = _mm256_fmadd_ps(_mm256_cvtepi32_ps(_mm256_and_si256(bytes, mask)), s, b);
                    __m256 hi = _mm256_fmadd_ps(_mm256_cvtepi32_ps(_mm256_srli_epi32(bytes, 4)), s, b);
                    // Interleave: element 2k from lo[k], 2k + 1 from hi[k].
                    __m256 a = _mm256_unpacklo_ps(lo, hi), c = _mm256_unpackhi_ps(lo, hi);
                    _mm256_storeu_ps(og + j, _mm256_permute2f128_ps(a, c, 0x20));
                    _mm256_storeu_ps(og + j + 8, _mm256_permute2f128_ps(a, c, 0x31));
                }
            }
        }
    }
    return true;
}

namespace {} // namespace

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
    int r = r0;
    if (fast8 || fast4) {
        float four[4];
        for (; r + 4 <= r1; r += 4) {
            if (fast8)
                rowsQ8x4(w, r, px, four);
            else
                rowsQ4x4(w, r, px, four);
#pragma GCC unroll 4
            for (int i = 0; i < 4; ++i) y[r + i] = four[i] + (w.hasBias() ? w.bias()[r + i] : 0.0f);
        }
    }
    for (; r < r1; ++r) {
        float v = fast8 ? rowQ8(w, r, px) : fast4 ? rowQ4(w, r, px) : rowBf16(w, r, px.x);
        y[r] = v + (w.hasBias() ? w.bias()[r] : 0.0f);
    }
}

} // namespace talvora::asr::detail
