#pragma once
// The working buffers of one thread of a recognition context's pool: what a kernel needs between
// its own calls (packed inputs, widened weight panels, tile sums, attention scores), in named
// slots that grow and never shrink. Each thread of a pool has its own (ThreadPool::scratch), so
// two contexts, or two threads of one, never share a buffer, and nothing lives past its context.
//
// A context sizes its threads' slots from the model when it is made (RecognitionContext), so its
// first recognition finds them ready; a later use that needs more grows them then.
#include "asr/FloatBuffer.h"
#include "asr/kernels/PreparedVector.h"

#include <array>
#include <cstddef>

namespace talvora::asr {

class ThreadPool;

enum class ScratchSlot : unsigned {
    inputs,       // a product's inputs as its kernel reads them (the calling thread's)
    inputSteps,   // their per-block scales (integer products)
    inputSums,    // their per-block sums (integer products)
    slab,         // a weight widened once for the whole pool
    panel,        // a task's weight rows as its kernel reads them
    accumulators, // a task's sums of tiles
    scales,       // a task's groups' scales and biases
    scores,       // attention scores
    keys,         // attention keys, transposed
    count
};

class WorkerScratch {
public:
    // At least n floats in `slot` (64-byte aligned); growing loses the slot's contents.
    float* floats(ScratchSlot slot, size_t n) { return buffers_[index(slot)].reserve(n, false, helpers_); }
    // At least n items of a trivial type T in `slot`.
    template <typename T>
    T* items(ScratchSlot slot, size_t n) {
        return reinterpret_cast<T*>(floats(slot, (n * sizeof(T) + sizeof(float) - 1) / sizeof(float)));
    }
    // `slot` holds at most n floats after it (FloatBuffer::shrinkTo).
    void shrink(ScratchSlot slot, size_t n) { buffers_[index(slot)].shrinkTo(n, helpers_); }
    // Floats `slot` holds now.
    size_t capacity(ScratchSlot slot) const { return buffers_[index(slot)].capacity(); }
    // The input of the matrix-vector passes that run on this thread, prepared.
    PreparedVector& prepared() { return prepared_; }
    // The threads that populate this scratch's new buffers: the pool's own for its calling
    // thread's scratch (where a slot may be the size of a widened weight); none for a worker's.
    void setHelpers(ThreadPool* helpers) { helpers_ = helpers; }

private:
    static size_t index(ScratchSlot s) { return static_cast<size_t>(s); }
    std::array<FloatBuffer, static_cast<size_t>(ScratchSlot::count)> buffers_;
    PreparedVector prepared_;
    ThreadPool* helpers_ = nullptr;
};

} // namespace talvora::asr
