#pragma once
// Key/value cache of the text decoder: per layer and key/value head, the keys (after RoPE) and
// values of every position fed so far. Positions are 0..length()-1; the next position fed is
// length(). Each head's rows lie one after another (headDim floats apart), so attention reads a
// head's keys and values as two contiguous runs.
#include "asr/FloatBuffer.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

namespace talvora::asr {

class KVCache {
public:
    KVCache(int layers, int heads, int headDim) : layers_(layers), heads_(heads), headDim_(headDim) {}

    int length() const { return length_; }
    int layerCount() const { return layers_; }
    int headCount() const { return heads_; }
    int headDim() const { return headDim_; }
    // Positions it holds room for.
    size_t capacity() const { return capacity_; }

    // Drops the last n positions (all of them when n >= length()).
    void trim(int n) {
        if (n <= 0) return;
        length_ = n >= length_ ? 0 : length_ - n;
    }
    void clear() { length_ = 0; }

    // Room for `extra` more positions; called by the decoder before it appends. Grows with a
    // margin of a quarter (64 to 256 positions), keeping what is cached: every position reserved
    // is resident memory, and a long recording's cache is the largest buffer of all. All planes
    // share one buffer, large enough for huge pages (a buffer per plane would be tens of
    // thousands of small pages to fault in).
    // `helpers`: the threads that populate a grown buffer (FloatBuffer::reserve).
    // `exact`: no margin (a context prepared for its use).
    void reserve(int extra, ThreadPool* helpers = nullptr, bool exact = false) {
        const size_t needPositions = static_cast<size_t>(length_ + extra);
        if (needPositions <= capacity_) return;
        const size_t margin = exact ? 0 : std::clamp<size_t>(needPositions / 4, 64, 256);
        const size_t grown = needPositions + margin;
        // An empty cache has nothing to keep: its old buffer goes first, so the two never add up.
        if (length_ == 0) data_ = FloatBuffer();
        FloatBuffer fresh;
        fresh.reserve(planes() * grown * headDim_, false, helpers);
        const size_t used = static_cast<size_t>(length_) * headDim_;
        for (size_t plane = 0; plane < planes(); ++plane)
            if (used)
                std::memcpy(fresh.data() + plane * grown * headDim_, data_.data() + plane * capacity_ * headDim_,
                            used * sizeof(float));
        data_.swap(fresh);
        capacity_ = grown;
    }
    // Empty, and room for at most `positions` after it (a larger buffer replaced by a fresh one).
    void shrinkTo(size_t positions, ThreadPool* helpers = nullptr) {
        length_ = 0;
        if (capacity_ <= positions) return;
        data_ = FloatBuffer();
        capacity_ = 0;
        if (positions == 0) return;
        data_.reserve(planes() * positions * headDim_, false, helpers);
        capacity_ = positions;
    }
    size_t bytes() const { return data_.capacity() * sizeof(float); }
    // Head `head`'s row at `pos`; the rows of later positions follow it, headDim() floats apart.
    float* keys(int layer, int head, int pos) { return data_.data() + offset(layer, 0, head, pos); }
    float* values(int layer, int head, int pos) { return data_.data() + offset(layer, 1, head, pos); }
    const float* keys(int layer, int head, int pos) const { return data_.data() + offset(layer, 0, head, pos); }
    const float* values(int layer, int head, int pos) const { return data_.data() + offset(layer, 1, head, pos); }
    // The decoder commits appended positions once every layer has written them.
    void advance(int n) { length_ += n; }

private:
    size_t planes() const { return 2 * static_cast<size_t>(layers_) * heads_; }
    // Planes of capacity_ positions: layer 0's keys of head 0, 1, ..., its values of head 0, 1,
    // ..., then layer 1's.
    size_t offset(int layer, int plane, int head, int pos) const {
        const size_t p = (static_cast<size_t>(layer) * 2 + plane) * heads_ + head;
        return (p * capacity_ + static_cast<size_t>(pos)) * headDim_;
    }
    FloatBuffer data_;
    int layers_;
    int heads_;
    int headDim_;
    size_t capacity_ = 0; // positions
    int length_ = 0;
};

} // namespace talvora::asr
