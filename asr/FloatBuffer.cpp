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

} // namespace talvora::asr
