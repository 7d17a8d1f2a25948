#pragma once
// Zeroed anonymous memory mapped straight from the kernel and populated up front.
//
// Fresh memory costs a page fault on the first touch of every page, and on a virtual machine each
// fault is an exit to the hypervisor (16 MB in 4 KiB pages: 40-100 ms here, and slower still
// while another process faults pages in). Mappings of 1 MiB and more are therefore asked for as
// transparent huge pages, and every mapping is populated in one call, so that filling it takes a
// handful of faults where it would take thousands (the same 16 MB: about 1 ms).
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <type_traits>
#include <utility>

namespace talvora::asr {

class ThreadPool;

class FreshMemory {
public:
    FreshMemory() = default;
    // At least `bytes` (64-byte aligned, zeroed). `helpers`: the threads that populate a huge
    // mapping a huge page at a time (from inside one of their jobs, or without them, the calling
    // thread does it alone). Throws std::bad_alloc.
    explicit FreshMemory(size_t bytes, ThreadPool* helpers = nullptr);
    ~FreshMemory();
    FreshMemory(FreshMemory&& other) noexcept;
    FreshMemory& operator=(FreshMemory&& other) noexcept;
    FreshMemory(const FreshMemory&) = delete;
    FreshMemory& operator=(const FreshMemory&) = delete;

    void* data() const { return data_; }
    size_t size() const { return size_; } // the usable bytes: `bytes` rounded up to whole pages
    void swap(FreshMemory& other) noexcept;

private:
    void* data_ = nullptr;
    size_t size_ = 0;
    void* mapping_ = nullptr;
    size_t mappingBytes_ = 0;
};

} // namespace talvora::asr

namespace talvora::asr {

// A growable array of trivially copyable values in fresh memory: what a load builds in one go
// (the tokenizer's tables) without a fault per page. Elements past the old size come as zero
// bytes; growing moves the array to a mapping twice as large.
template <class T>
class FreshArray {
    static_assert(std::is_trivially_copyable_v<T>);

public:
    FreshArray() = default;
    FreshArray(FreshArray&& other) noexcept : memory_(std::move(other.memory_)), size_(std::exchange(other.size_, 0)) {}
    FreshArray& operator=(FreshArray&& other) noexcept {
        memory_ = std::move(other.memory_);
        size_ = std::exchange(other.size_, 0);
        return *this;
    }

    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    size_t capacity() const { return memory_.size() / sizeof(T); }
    T* data() { return static_cast<T*>(memory_.data()); }
    const T* data() const { return static_cast<const T*>(memory_.data()); }
    T& operator[](size_t i) { return data()[i]; }
    const T& operator[](size_t i) const { return data()[i]; }
    T* begin() { return data(); }
    T* end() { return data() + size_; }
    const T* begin() const { return data(); }
    const T* end() const { return data() + size_; }

    void reserve(size_t n) {
        if (n > capacity()) moveTo(n);
    }
    void resize(size_t n) {
        if (n > capacity()) moveTo(std::max(n, 2 * capacity()));
        // Dropped elements are zeroed, so that growing again brings zeros back.
        if (n < size_) std::memset(static_cast<void*>(data() + n), 0, (size_ - n) * sizeof(T));
        size_ = n;
    }
    void append(const T* values, size_t n) {
        const size_t at = size_;
        resize(size_ + n);
        if (n) std::memcpy(static_cast<void*>(data() + at), values, n * sizeof(T));
    }

private:
    void moveTo(size_t n) {
        FreshMemory fresh(n * sizeof(T));
        if (size_) std::memcpy(fresh.data(), memory_.data(), size_ * sizeof(T));
        memory_ = std::move(fresh);
    }

    FreshMemory memory_;
    size_t size_ = 0;
};

} // namespace talvora::asr
