#pragma once
// Key/value cache of the text decoder: per layer, the keys and values (after RoPE for keys) of
// every position fed so far. Positions are 0..length()-1; the next position fed is length().
#include "asr/FloatBuffer.h"

#include <algorithm>
#include <cstddef>
#include <vector>

namespace talvora::asr {

class KVCache {
public:
    KVCache(int layers, int kvWidth) : layers_(static_cast<size_t>(layers)), kvWidth_(kvWidth) {}

    int length() const { return length_; }
    int layerCount() const { return static_cast<int>(layers_.size()); }
    int kvWidth() const { return kvWidth_; }

    // Drops the last n positions (all of them when n >= length()).
    void trim(int n) {
        if (n <= 0) return;
        length_ = n >= length_ ? 0 : length_ - n;
    }
    void clear() { length_ = 0; }

    // Room for `extra` more positions; called by the decoder before it appends. Grows with a
    // margin of a quarter (64 to 256 positions), keeping what is cached: every position reserved
    // is resident memory, and a long recording's cache is the largest buffer of all.
    void reserve(int extra) {
        const size_t needPositions = static_cast<size_t>(length_ + extra);
        const size_t need = needPositions * kvWidth_;
        for (auto& l : layers_) {
            if (l.keys.capacity() < need) {
                const size_t margin = std::clamp<size_t>(needPositions / 4, 64, 256);
                const size_t grown = (needPositions + margin) * kvWidth_;
                l.keys.reserve(grown, true);
                l.values.reserve(grown, true);
            }
        }
    }
    float* keys(int layer, int pos) { return layers_[layer].keys.data() + static_cast<size_t>(pos) * kvWidth_; }
    float* values(int layer, int pos) { return layers_[layer].values.data() + static_cast<size_t>(pos) * kvWidth_; }
    const float* keys(int layer, int pos) const {
        return layers_[layer].keys.data() + static_cast<size_t>(pos) * kvWidth_;
    }
    const float* values(int layer, int pos) const {
        return layers_[layer].values.data() + static_cast<size_t>(pos) * kvWidth_;
    }
    // The decoder commits appended positions once every layer has written them.
    void advance(int n) { length_ += n; }

private:
    struct Layer {
        FloatBuffer keys, values;
    };
    std::vector<Layer> layers_;
    int kvWidth_;
    int length_ = 0;
};

} // namespace talvora::asr
