#pragma once
// Key/value cache of the text decoder: per layer, the keys and values (after RoPE for keys) of
// every position fed so far. Positions are 0..length()-1; the next position fed is length().
#include "asr/FloatBuffer.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

namespace talvora::asr {

class KVCache {
public:
    KVCache(int layers, int kvWidth) : layers_(layers), kvWidth_(kvWidth) {}

    int length() const { return length_; }
    int layerCount() const { return layers_; }
    int kvWidth() const { return kvWidth_; }

    // Drops the last n positions (all of them when n >= length()).
    void trim(int n) {
        if (n <= 0) return;
        length_ = n >= length_ ? 0 : length_ - n;
    }
    void clear() { length_ = 0; }

    // Room for `extra` more positions; called by the decoder before it appends. Grows with a
    // margin of a quarter (64 to 256 positions), keeping what is cached: every position reserved
    // is resident memory, and a long recording's cache is the largest buffer of all. All layers
    // share one buffer, large enough for huge pages (a buffer per layer would be tens of
    // thousands of small pages to fault in).
    void reserve(int extra) {
        const size_t needPositions = static_cast<size_t>(length_ + extra);
        if (needPositions <= capacity_) return;
        const size_t margin = std::clamp<size_t>(needPositions / 4, 64, 256);
        const size_t grown = needPositions + margin;
        // An empty cache has nothing to keep: its old buffer goes first, so the two never add up.
        if (length_ == 0) data_ = FloatBuffer();
        FloatBuffer fresh;
        fresh.reserve(2 * static_cast<size_t>(layers_) * grown * kvWidth_);
        const size_t used = static_cast<size_t>(length_) * kvWidth_;
        for (size_t plane = 0; plane < 2 * static_cast<size_t>(layers_); ++plane)
            if (used)
                std::memcpy(fresh.data() + plane * grown * kvWidth_, data_.data() + plane * capacity_ * kvWidth_,
                            used * sizeof(float));
        data_.swap(fresh);
        capacity_ = grown;
    }
    float* keys(int layer, int pos) { return data_.data() + offset(layer, 0, pos); }
    float* values(int layer, int pos) { return data_.data() + offset(layer, 1, pos); }
    const float* keys(int layer, int pos) const { return data_.data() + offset(layer, 0, pos); }
    const float* values(int layer, int pos) const { return data_.data() + offset(layer, 1, pos); }
    // The decoder commits appended positions once every layer has written them.
    void advance(int n) { length_ += n; }

private:
    // Planes of capacity_ positions: layer 0's keys, layer 0's values, layer 1's keys, ...
    size_t offset(int layer, int plane, int pos) const {
        return ((static_cast<size_t>(layer) * 2 + plane) * capacity_ + static_cast<size_t>(pos)) * kvWidth_;
    }
    FloatBuffer data_;
    int layers_;
    int kvWidth_;
    size_t capacity_ = 0; // positions
    int length_ = 0;
};

} // namespace talvora::asr
