#include "asr/FreshMemory.h"

#include "asr/ThreadPool.h"

#include <sys/mman.h>

#include <cstdint>
#include <new>
#include <utility>

namespace talvora::asr {

namespace {

constexpr size_t kPage = 4096;
constexpr size_t kHugePage = size_t{2} << 20;
constexpr int kPopulateWrite = 23; // MADV_POPULATE_WRITE (Linux 5.14); older kernels fault lazily

// Populates [start, start + bytes). Memory the machine has never handed out before is slow to
// come by (on a virtual machine the host backs it page by page, about a fifth of a gigabyte a
// second on one thread); huge mappings are therefore populated a huge page at a time by every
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

FreshMemory::FreshMemory(size_t bytes, ThreadPool* helpers) {
    if (bytes == 0) return;
    // From 1 MiB on: the rounding to whole huge pages wastes less than one a mapping.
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
    mapping_ = m;
    mappingBytes_ = mapBytes;
    data_ = reinterpret_cast<void*>(start);
    size_ = bytes;
}

FreshMemory::~FreshMemory() {
    if (mapping_) munmap(mapping_, mappingBytes_);
}

FreshMemory::FreshMemory(FreshMemory&& other) noexcept { swap(other); }

FreshMemory& FreshMemory::operator=(FreshMemory&& other) noexcept {
    FreshMemory gone(std::move(*this));
    swap(other);
    return *this;
}

void FreshMemory::swap(FreshMemory& other) noexcept {
    std::swap(data_, other.data_);
    std::swap(size_, other.size_);
    std::swap(mapping_, other.mapping_);
    std::swap(mappingBytes_, other.mappingBytes_);
}

} // namespace talvora::asr
