#pragma once
// An activation buffer of floats that grows and never shrinks, mapped straight from the kernel.
//
// Fresh anonymous memory costs a page fault on the first touch of every page, and on a virtual
// machine each fault is an exit to the hypervisor. Buffers of 1 MiB and more are therefore
// asked for as transparent huge pages, and every new mapping is populated in one call up front,
// so a first recognition takes a handful of faults where it would take tens of thousands.
#include <cstddef>

namespace talvora::asr {

class ThreadPool;

class FloatBuffer {
public:
    FloatBuffer() = default;
    ~FloatBuffer();
    FloatBuffer(FloatBuffer&& other) noexcept;
    FloatBuffer& operator=(FloatBuffer&& other) noexcept;
    FloatBuffer(const FloatBuffer&) = delete;
    FloatBuffer& operator=(const FloatBuffer&) = delete;

    // Room for at least n floats (64-byte aligned). Growing loses the contents unless `keep`.
    // `helpers`: the threads that populate a new huge buffer a huge page at a time (from inside
    // one of their jobs, or without them, the calling thread does it alone).
    float* reserve(size_t n, bool keep = false, ThreadPool* helpers = nullptr);
    float* data() { return data_; }
    const float* data() const { return data_; }
    size_t capacity() const { return capacity_; }
    void swap(FloatBuffer& other) noexcept;

private:
    void release();
    float* data_ = nullptr;
    size_t capacity_ = 0; // floats
    void* mapping_ = nullptr;
    size_t mappingBytes_ = 0;
};

} // namespace talvora::asr
