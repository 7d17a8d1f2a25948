#include "asr/FloatBuffer.h"

#include "asr/ThreadPool.h"

#include <sys/mman.h>

#include <cstdint>
#include <cstring>
#include <new>
#include <utility>

namespace talvora::asr {

namespace {

constexpr size_t kPage = 4096;
constexpr size_t kHugePage = size_t{2} << 20;
constexpr int kPopulateWrite = 23; // MADV_POPULATE_WRITE (Linux 5.14); older kernels fault lazily

// Populates [start, start + bytes). Memory the machine has never handed out before is slow to
// come by (on a virtual machine the host backs it page by page, about a fifth of a gigabyte a
// second on one thread); huge buffers are therefore populated a huge page at a time by every
// thread of the helping pool, which is tens of times faster.
void populate(uintptr_t start, size_t bytes, bool huge, ThreadPool* helpers) {
    const size_t pieces = bytes / kHugePage;
    if (!huge || pieces < 2 || !helpers) {
        madvise(reinterpret_cast<void*>(start), bytes, kPopulateWrite);
        return;
    }
    helpers->parallelFor(pieces, [&](size_t b, size_t e, unsigned) {
        madvise(reinterpret_cast<void*>(start + b * kHugePage), (e - b) * kHugePage, kPopulateWrite);
    });
}

} // namespace

FloatBuffer::~FloatBuffer() { release(); }

FloatBuffer::FloatBuffer(FloatBuffer&& other) noexcept { swap(other); }

FloatBuffer& FloatBuffer::operator=(FloatBuffer&& other) noexcept {
    if (this != &other) {
        release();
        swap(other);
    }
    return *this;
}

void FloatBuffer::swap(FloatBuffer& other) noexcept {
    std::swap(data_, other.data_);
    std::swap(capacity_, other.capacity_);
    std::swap(mapping_, other.mapping_);
    std::swap(mappingBytes_, other.mappingBytes_);
}

void FloatBuffer::release() {
    if (mapping_) munmap(mapping_, mappingBytes_);
    data_ = nullptr;
    capacity_ = 0;
    mapping_ = nullptr;
    mappingBytes_ = 0;
}

float* FloatBuffer::reserve(size_t n, bool keep, ThreadPool* helpers) {
    if (n <= capacity_) return data_;
    size_t bytes = n * sizeof(float);
    // From 1 MiB on: the rounding to whole huge pages wastes less than one a buffer, and the
    // activations are a handful of buffers.
    const bool huge = bytes >= kHugePage / 2;
    bytes = huge ? (bytes + kHugePage - 1) / kHugePage * kHugePage : (bytes + kPage - 1) / kPage * kPage;
    // Huge pages need an aligned range: map one huge page more and start at the boundary inside.
    const size_t mapBytes = huge ? bytes + kHugePage : bytes;
    void* m = mmap(nullptr, mapBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) throw std::bad_alloc();
    uintptr_t start = reinterpret_cast<uintptr_t>(m);
    if (huge) {
        start = (start + kHugePage - 1) & ~(kHugePage - 1);
        madvise(reinterpret_cast<void*>(start), bytes, MADV_HUGEPAGE);
    }
    populate(start, bytes, huge, helpers);
    float* fresh = reinterpret_cast<float*>(start);
    if (keep && data_) std::memcpy(fresh, data_, capacity_ * sizeof(float));
    release();
    mapping_ = m;
    mappingBytes_ = mapBytes;
    data_ = fresh;
    capacity_ = bytes / sizeof(float);
    return data_;
}

} // namespace talvora::asr
