/*
 * Resizes a FloatBuffer by swapping in a fresh FreshMemory mapping, copying old contents only when
 * asked; a request that already fits returns at once.
 */
#include "asr/FloatBuffer.h"

#include <cstring>
#include <utility>

namespace talvora::asr {

float* FloatBuffer::reserve(size_t n, bool keep, ThreadPool* helpers) {
    if (n <= capacity()) return data();
    FreshMemory fresh(n * sizeof(float), helpers);
    if (keep && memory_.data()) std::memcpy(fresh.data(), memory_.data(), memory_.size());
    memory_ = std::move(fresh);
    return data();
}

void FloatBuffer::shrinkTo(size_t n, ThreadPool* helpers) {
    if (capacity() <= n) return;
    // The old mapping goes first, so old and new are never held together.
    memory_ = FreshMemory();
    if (n > 0) reserve(n, false, helpers);
}

} // namespace talvora::asr
