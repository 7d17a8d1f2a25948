#pragma once
// An input vector prepared once for the matrix-vector kernels of its stored weight form.
#include <cstddef>
#include <cstdint>
#include <new>
#include <vector>

namespace talvora::asr {

// Storage on 64-byte boundaries, so a kernel's 64-byte loads of it never straddle two cache lines
// (a straddling load costs two: about a third of the integer kernel's rate).
template <typename T>
struct CacheLineAllocator {
    using value_type = T;
    static constexpr std::align_val_t kAlign{64};
    CacheLineAllocator() = default;
    template <typename U>
    CacheLineAllocator(const CacheLineAllocator<U>&) {}
    T* allocate(size_t n) { return static_cast<T*>(::operator new(n * sizeof(T), kAlign)); }
    void deallocate(T* p, size_t n) { ::operator delete(p, n * sizeof(T), kAlign); }
    template <typename U>
    bool operator==(const CacheLineAllocator<U>&) const {
        return true;
    }
};
template <typename T>
using CacheLineVector = std::vector<T, CacheLineAllocator<T>>;

// x prepared once for any number of matvecs with the same input width and group size.
struct PreparedVector {
    const float* x = nullptr;
    int cols = 0;
    int group = 0;
    std::vector<float> groupSums;     // sum of x over each quantization group
    std::vector<float> deinterleaved; // per 16 inputs: the 8 even ones, then the 8 odd ones
    // For the integer dot products of 8-bit and 4-bit codes (AVX-512 VNNI only, when every value is finite
    // and cols is a multiple of 64): per block of 64 inputs, x ~= step * v with v a 22-bit
    // integer written as three signed bytes of base 128, high digit first (64 bytes each).
    CacheLineVector<int8_t> digits;
    std::vector<float> digitSteps; // the step of each block of 64
    // The same digits with each 64 bytes reordered as the 32 even inputs, then the 32 odd ones:
    // the order in which 4-bit codes unpack (only for 4-bit weights).
    CacheLineVector<int8_t> digitsEvenOdd;
};
// Blocks of 64 inputs in PreparedVector::digits.
constexpr int kDigitBlock = 64;

} // namespace talvora::asr
