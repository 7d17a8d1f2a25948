#pragma once
// The Qwen3 text decoder: RMS norms, grouped-query attention with per-head q/k RMS norms and
// split-half rotary embeddings, SwiGLU, tied output layer (logits = hidden x embedding^T).
// Its Linear layers and the embedding are usually MLX-quantized; bf16 works too.
#include "asr/KVCache.h"
#include "asr/LinearWeight.h"
#include "asr/ModelConfig.h"

#include <cstdint>
#include <vector>

namespace talvora::asr {

struct Matrix;
class ThreadPool;

class TextDecoder {
public:
    TextDecoder(const SafetensorsArchive& archive, const TextDecoderConfig& config, ThreadPool& pool);

    void embed(const std::vector<int32_t>& ids, Matrix& out) const;  // throws AsrError invalid for a bad id
    // Feeds `x` (positions x hidden) at cache.length() onward; logits of the last position or all.
    Matrix forward(const Matrix& x, KVCache& cache, bool allPositions) const;
    KVCache makeCache() const { return KVCache(cfg_.layers, cfg_.kvHeads * cfg_.headDim); }

    // Bytes of weights read for one generated token (every layer plus the output layer).
    size_t bytesPerToken() const;

private:
    struct Layer {
        std::vector<float> inNorm, postNorm, qNorm, kNorm;
        LinearWeight q, k, v, o, gate, up, down;
    };
    void linear(const LinearWeight& w, const float* x, int n, float* y) const;

    TextDecoderConfig cfg_;
    ThreadPool& pool_;
    LinearWeight embedding_;
    std::vector<float> finalNorm_;
    std::vector<Layer> layers_;
    std::vector<float> invFreq_;
};

}  // namespace talvora::asr
