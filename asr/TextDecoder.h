#pragma once
// The Qwen3 text decoder: RMS norms, grouped-query attention with per-head q/k RMS norms and
// split-half rotary embeddings, SwiGLU, tied output layer (logits = hidden x embedding^T).
// Its Linear layers and the embedding are usually MLX-quantized; bf16 works too.
#include "asr/FloatBuffer.h"
#include "asr/KVCache.h"
#include "asr/LinearWeight.h"
#include "asr/ModelConfig.h"
#include "asr/ThreadPool.h"
#include "asr/kernels/Kernels.h"

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace talvora::asr {

struct Matrix;
class ThreadPool;

class TextDecoder {
public:
    TextDecoder(const SafetensorsArchive& archive, const TextDecoderConfig& config);

    // Activation buffers of one use, kept between its calls: fresh ones would be fresh zero pages
    // on every call.
    struct Scratch {
        FloatBuffer x, normed, q, k, v, attn, tmp, gate, up, cosT, sinT, finalHidden, rowLogits;
        PreparedVector prepared, outputPrepared;
        std::vector<float> bestValue;
        std::vector<int32_t> bestIndex;
        // Per key/value head, how many of its q/k/v heads a decoding step's pass has made.
        std::unique_ptr<std::atomic<int>[]> headsDone;
        int headsDoneCount = 0;
        // Per key/value head, where a pass over many positions stands with its keys and values of
        // the layer at hand: 0 not begun, 1 being made, 2 in the cache.
        std::unique_ptr<std::atomic<int>[]> keysMade;
        int keysMadeCount = 0;
        ThreadPool* pool = nullptr; // the threads the use's kernels run on
    };

    // Every pass below works in the caller's `scratch` and extends the caller's `cache`: the
    // decoder itself holds nothing but weights.
    void embed(const std::vector<int32_t>& ids, Matrix& out) const; // throws AsrError invalid for a bad id
    // Feeds `x` (positions x hidden) at cache.length() onward; logits of the last position or all.
    Matrix forward(const Matrix& x, KVCache& cache, Scratch& scratch, bool allPositions) const;
    // Same feed; returns the arg-max of the last position's logits (the first on ties) without
    // keeping the logits: the output layer and the arg-max run together on the pool.
    int32_t forwardGreedy(const Matrix& x, KVCache& cache, Scratch& scratch) const;
    // Same feed; the arg-max of the logits of each of the last `count` positions (the first on
    // ties), so a batch of draft tokens is checked in one pass. A set `cancel` flag ends the pass
    // at the next layer with AsrError runtime; the cache then holds what it held before.
    std::vector<int32_t> forwardGreedyRows(const Matrix& x, KVCache& cache, Scratch& scratch, int count,
                                           const std::atomic<bool>* cancel = nullptr) const;
    // forwardGreedy for one token id (throws AsrError invalid for a bad id).
    int32_t nextToken(int32_t id, KVCache& cache, Scratch& scratch) const;
    // Grows `scratch`, `cache` and the pool's threads' buffers to what a prompt of `positions`
    // positions followed by `generated` decoding steps needs, so the use finds them ready.
    void prepare(Scratch& scratch, KVCache& cache, int positions, int generated) const;
    // One weight of each shape of the prompt pass's products, by name (layer 0's).
    std::vector<std::pair<std::string, const LinearWeight*>> productWeights() const;
    KVCache makeCache() const { return KVCache(cfg_.layers, cfg_.kvHeads, cfg_.headDim); }

    // Bytes of weights read for one generated token (every layer plus the output layer).
    size_t bytesPerToken() const;

private:
    struct Layer {
        std::vector<float> inNorm, postNorm, qNorm, kNorm;
        LinearWeight q, k, v, o, gate, up, down;
    };
    // The layers over n positions of x (n x hidden, overwritten); the final-normed hidden states of
    // positions [first, n) go to s.finalHidden. A set `cancel` flag ends it between layers.
    void runLayers(float* x, int n, KVCache& cache, Scratch& s, int first, const std::atomic<bool>* cancel) const;
    int32_t greedyFromFinalHidden(Scratch& s) const;
    // runLayers for a single position (one decoding step) with four joins of the pool per layer:
    // per key/value head, its q/k/v with their norms, rotary embedding and cache write, then its
    // attention; the output projection; gate and up with SwiGLU; down. Only where stepFusable_.
    void stepLayers(float* x, KVCache& cache, Scratch& s) const;
    // The stored codes of the weights a decoding step's next pass reads, for the threads of the
    // pass before it to fetch while its last pieces run.
    static ThreadPool::ReadAhead readAheadOf(std::initializer_list<const LinearWeight*> weights);
    // Weights of one layer's matrix-vector passes that share a prepared input (same stored form).
    bool stepFusable_ = false;

    TextDecoderConfig cfg_;
    LinearWeight embedding_;
    std::vector<float> finalNorm_;
    std::vector<Layer> layers_;
    std::vector<float> invFreq_;
};

} // namespace talvora::asr
