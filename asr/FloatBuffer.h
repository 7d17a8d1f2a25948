#pragma once
// An activation buffer of floats that grows and never shrinks, in fresh memory populated up
// front (FreshMemory: huge pages from 1 MiB on), so a first recognition takes a handful of faults
// where it would take tens of thousands.
#include "asr/FreshMemory.h"

#include <cstddef>

namespace talvora::asr {

class ThreadPool;

class FloatBuffer {
public:
    FloatBuffer() = default;
    FloatBuffer(FloatBuffer&& other) noexcept = default;
    FloatBuffer& operator=(FloatBuffer&& other) noexcept = default;
    FloatBuffer(const FloatBuffer&) = delete;
    FloatBuffer& operator=(const FloatBuffer&) = delete;

    // Room for at least n floats (64-byte aligned). Growing loses the contents unless `keep`.
    // `helpers`: the threads that populate a new huge buffer a huge page at a time (from inside
    // one of their jobs, or without them, the calling thread does it alone).
    float* reserve(size_t n, bool keep = false, ThreadPool* helpers = nullptr);
    // Holds at most n floats after it: a larger buffer is replaced by a fresh one of n (none for
    // 0), the contents lost.
    void shrinkTo(size_t n, ThreadPool* helpers = nullptr);
    float* data() { return static_cast<float*>(memory_.data()); }
    const float* data() const { return static_cast<const float*>(memory_.data()); }
    size_t capacity() const { return memory_.size() / sizeof(float); }
    void swap(FloatBuffer& other) noexcept { memory_.swap(other.memory_); }

private:
    FreshMemory memory_;
};

} // namespace talvora::asr
