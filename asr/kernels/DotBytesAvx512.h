#pragma once
// The VNNI byte dot product the integer kernels are built on. Only called where the CPU has
// AVX512-VNNI.
#include <immintrin.h>

namespace talvora::asr::detail {

// acc += the dot products of a's unsigned and b's signed byte quads (vpdpbusd). Written out because
// GCC 12 gives the intrinsic's accumulator an operand of its own: every call then costs a register
// copy, and a tile of them spills, which more than halves the rate of the loops that use it.
__attribute__((target("avx512f,avx512vnni"), always_inline)) inline __m512i dpbusd(__m512i acc, __m512i a, __m512i b) {
    __asm__("vpdpbusd %2, %1, %0" : "+v"(acc) : "v"(a), "v"(b));
    return acc;
}

} // namespace talvora::asr::detail
