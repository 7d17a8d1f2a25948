#include "asr/TextDecoder.h"

#include "asr/Activations.h"
#include "asr/AsrError.h"
#include "asr/Model.h"
#include "asr/ThreadPool.h"
#include "asr/kernels/Kernels.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <thread>

namespace talvora::asr {

TextDecoder::TextDecoder(const SafetensorsArchive& a, const TextDecoderConfig& cfg) : cfg_(cfg) {
    const int H = cfg.hidden, qw = cfg.heads * cfg.headDim, kvw = cfg.kvHeads * cfg.headDim;
    embedding_ = LinearWeight::fromArchive(a, "model.embed_tokens", cfg.vocab, H, false);
    finalNorm_ = loadVector(a, "model.norm.weight", H);
    for (int i = 0; i < cfg.layers; ++i) {
        const std::string l = "model.layers." + std::to_string(i) + ".";
        Layer L;
        L.inNorm = loadVector(a, l + "input_layernorm.weight", H);
        L.postNorm = loadVector(a, l + "post_attention_layernorm.weight", H);
        L.qNorm = loadVector(a, l + "self_attn.q_norm.weight", cfg.headDim);
        L.kNorm = loadVector(a, l + "self_attn.k_norm.weight", cfg.headDim);
        L.q = LinearWeight::fromArchive(a, l + "self_attn.q_proj", qw, H, false);
        L.k = LinearWeight::fromArchive(a, l + "self_attn.k_proj", kvw, H, false);
        L.v = LinearWeight::fromArchive(a, l + "self_attn.v_proj", kvw, H, false);
        L.o = LinearWeight::fromArchive(a, l + "self_attn.o_proj", H, qw, false);
        L.gate = LinearWeight::fromArchive(a, l + "mlp.gate_proj", cfg.intermediate, H, false);
        L.up = LinearWeight::fromArchive(a, l + "mlp.up_proj", cfg.intermediate, H, false);
        L.down = LinearWeight::fromArchive(a, l + "mlp.down_proj", H, cfg.intermediate, false);
        layers_.push_back(std::move(L));
    }
    auto sameForm = [](const LinearWeight& a, const LinearWeight& b) {
        return a.cols() == b.cols() && a.kind() == b.kind() && a.groupSize() == b.groupSize() && a.bits() == b.bits();
    };
    stepFusable_ = cfg.kvHeads > 0 && cfg.heads % cfg.kvHeads == 0;
    for (const Layer& L : layers_)
        stepFusable_ = stepFusable_ && sameForm(L.q, L.k) && sameForm(L.q, L.v) && sameForm(L.gate, L.up);
    const int half = cfg.headDim / 2;
    invFreq_.resize(half);
    for (int i = 0; i < half; ++i)
        invFreq_[i] = static_cast<float>(1.0 / std::pow(cfg.ropeTheta, (2.0 * i) / cfg.headDim));
}

std::vector<std::pair<std::string, const LinearWeight*>> TextDecoder::productWeights() const {
    if (layers_.empty()) return {};
    const Layer& L = layers_[0];
    return {{"q_proj", &L.q}, {"k/v_proj", &L.k}, {"o_proj", &L.o}, {"gate/up_proj", &L.gate}, {"down_proj", &L.down}};
}

size_t TextDecoder::bytesPerToken() const {
    size_t b = embedding_.storedBytes();
    for (auto& l : layers_)
        b += l.q.storedBytes() + l.k.storedBytes() + l.v.storedBytes() + l.o.storedBytes() + l.gate.storedBytes() +
             l.up.storedBytes() + l.down.storedBytes();
    return b;
}

void TextDecoder::embed(const std::vector<int32_t>& ids, Matrix& out) const {
    out.reshape(static_cast<int>(ids.size()), cfg_.hidden);
    for (size_t i = 0; i < ids.size(); ++i) {
        if (ids[i] < 0 || ids[i] >= cfg_.vocab) throw AsrError::invalid("token id " + std::to_string(ids[i]));
        embedding_.dequantizeRows(ids[i], ids[i] + 1, out.row(static_cast<int>(i)));
    }
}

namespace {
// Grows v to at least n floats (populated by the use's threads); never shrinks, so steady use
// allocates nothing.
float* sized(FloatBuffer& v, size_t n, ThreadPool& pool) { return v.reserve(n, false, &pool); }
} // namespace

void TextDecoder::prepare(Scratch& s, KVCache& cache, int positions, int generated) const {
    if (positions <= 0) return;
    ThreadPool& pool = *s.pool;
    const int H = cfg_.hidden, hd = cfg_.headDim, qw = cfg_.heads * hd, kvw = cfg_.kvHeads * hd;
    const int I = cfg_.intermediate, half = hd / 2;
    const size_t un = static_cast<size_t>(positions);
    cache.reserve(positions + generated, &pool, true);
    for (auto [buffer, floats] : {std::pair{&s.x, un * H},
                                  {&s.normed, un * std::max(H, I)},
                                  {&s.q, un * qw},
                                  {&s.k, un * kvw},
                                  {&s.v, un * kvw},
                                  {&s.attn, un * qw},
                                  {&s.tmp, un * H},
                                  {&s.gate, un * I},
                                  {&s.up, un * I},
                                  {&s.cosT, un * half},
                                  {&s.sinT, un * half},
                                  {&s.finalHidden, static_cast<size_t>(H)}})
        buffer->reserve(floats, false, &pool);
    if (!layers_.empty()) {
        const Layer& L = layers_[0];
        reserveProductScratch(L.q, positions, 3, pool);
        reserveProductScratch(L.o, positions, 1, pool);
        reserveProductScratch(L.gate, positions, 2, pool);
        reserveProductScratch(L.down, positions, 1, pool);
    }
    reserveAttentionScratch(positions + generated, hd, pool);
}

void TextDecoder::runLayers(float* x, int n, KVCache& cache, Scratch& s, int first,
                            const std::atomic<bool>* cancel) const {
    ThreadPool& pool = *s.pool;
    const int H = cfg_.hidden, hd = cfg_.headDim, heads = cfg_.heads, kvh = cfg_.kvHeads;
    const int qw = heads * hd, kvw = kvh * hd, I = cfg_.intermediate, half = hd / 2;
    if (cache.layerCount() != cfg_.layers || cache.headCount() != kvh || cache.headDim() != hd)
        throw AsrError::invalid("key/value cache for this model");
    if (n == 1 && stepFusable_) {
        stepLayers(x, cache, s);
        rmsNorm(x, sized(s.finalHidden, static_cast<size_t>(H), pool), H, finalNorm_.data(), cfg_.rmsEps);
        return;
    }
    const int p0 = cache.length();
    cache.reserve(n, &pool);
    const size_t un = static_cast<size_t>(n);
    float* normed = sized(s.normed, un * H, pool);
    float* q = sized(s.q, un * qw, pool);
    float* k = sized(s.k, un * kvw, pool);
    float* v = sized(s.v, un * kvw, pool);
    float* attn = sized(s.attn, un * qw, pool);
    float* tmp = sized(s.tmp, un * H, pool);
    float* gate = sized(s.gate, un * I, pool);
    float* up = sized(s.up, un * I, pool);
    // Rotary angles of the new positions (145 positions' cosines and sines take 0.3 ms on one
    // thread).
    float* cosT = sized(s.cosT, un * half, pool);
    float* sinT = sized(s.sinT, un * half, pool);
    pool.parallelFor(un, [&](size_t b, size_t e, unsigned) {
        for (size_t i = b; i < e; ++i)
            for (int j = 0; j < half; ++j) {
                const float ang = static_cast<float>(p0 + static_cast<int>(i)) * invFreq_[j];
                cosT[i * half + j] = std::cos(ang);
                sinT[i * half + j] = std::sin(ang);
            }
    });
    // A head of new position i: its norm, then the rotary embedding.
    auto normRope = [&](float* h, const float* normWeight, int i) {
        normRotateHead(h, hd, normWeight, cfg_.rmsEps, &cosT[static_cast<size_t>(i) * half],
                       &sinT[static_cast<size_t>(i) * half]);
    };
    const float scale = 1.0f / std::sqrt(static_cast<float>(hd));
    const int group = heads / kvh;
    // A single token over a short cache is too little work to share out: the fork and join would
    // cost more than the attention itself.
    const double attentionWork = static_cast<double>(n) * heads * (p0 + n) * hd;
    const size_t attentionPieces = attentionWork < 1e5 ? 1 : 0;
    // The runs of positions of a query head's attention: about four per thread over all the heads
    // (so threads with time to spare take some of a slower one's), of at least 16 positions, split
    // where the causal work (p0 + i + 1 keys for position i) is shared evenly, each starting at a
    // multiple of 4 (attendQueries takes its queries by four, so the values are those of one call).
    const int runs = std::clamp(static_cast<int>(4 * pool.size() + heads - 1) / heads, 1, std::clamp(n / 16, 1, 64));
    int runStart[65];
    {
        const double total = static_cast<double>(n) * (p0 + 1) + 0.5 * n * (n - 1.0);
        runStart[0] = 0;
        int i = 0;
        double done = 0;
        for (int r = 1; r < runs; ++r) {
            while (i < n && done + (p0 + i + 1) <= total * r / runs) done += p0 + i++ + 1;
            runStart[r] = std::max(runStart[r - 1], i / 4 * 4);
        }
        runStart[runs] = n;
    }

    // A row-wise step shared out by positions (a single position runs inline); the norms and
    // residual adds before a product run in the product's own pass (matmulManyMaking).
    auto forRows = [&](FunctionRef<void(int)> fn) {
        pool.parallelFor(un, [&](size_t b, size_t e, unsigned) {
            for (size_t i = b; i < e; ++i) fn(static_cast<int>(i));
        });
    };
    auto row = [](float* m, int i, int width) { return m + static_cast<size_t>(i) * width; };
    if (s.keysMadeCount < kvh) {
        s.keysMade = std::make_unique<std::atomic<int>[]>(static_cast<size_t>(kvh));
        s.keysMadeCount = kvh;
    }
    std::atomic<int>* const keysMade = s.keysMade.get();
    // Past its keys and values, the last layer's rows are only read for positions [first, n):
    // from a multiple of 4 (the attention's grouping of queries), and two rows at least, so each
    // row runs the same kernels as in a pass over every position and gets the same values.
    const int lastFrom = n >= 2 ? std::min(first, n - 2) / 4 * 4 : 0;
    // Key/value head kv's new keys (normed and rotated) and values into the cache, by the first
    // caller of the layer; the others return once they are there.
    auto makeKeysValues = [&](int li, const Layer& L, int kv) {
        int expected = 0;
        if (!keysMade[kv].compare_exchange_strong(expected, 1, std::memory_order_acquire)) {
            for (int spins = 0; keysMade[kv].load(std::memory_order_acquire) != 2; ++spins)
                if (spins > 64) std::this_thread::yield();
            return;
        }
        for (int i = 0; i < n; ++i) {
            float* key = cache.keys(li, kv, p0 + i);
            std::memcpy(key, row(k, i, kvw) + kv * hd, sizeof(float) * hd);
            normRope(key, L.kNorm.data(), i);
            std::memcpy(cache.values(li, kv, p0 + i), row(v, i, kvw) + kv * hd, sizeof(float) * hd);
        }
        keysMade[kv].store(2, std::memory_order_release);
    };
    // Rows [i0, i1) of a product's input: x, plus the last product's output (tmp) where
    // `residual`, normed with w into `normed`. Made by the product as it lays its inputs out.
    auto addAndNorm = [&](int i0, int i1, bool residual, const float* w) {
        for (int i = i0; i < i1; ++i) {
            float* xi = row(x, i, H);
            if (residual)
                addRmsNormRow(xi, row(tmp, i, H), row(normed, i, H), H, w, cfg_.rmsEps);
            else
                rmsNormRow(xi, row(normed, i, H), H, w, cfg_.rmsEps);
        }
    };
    for (int li = 0; li < cfg_.layers; ++li) {
        if (cancel && cancel->load(std::memory_order_relaxed)) throw AsrError::runtime("decoding cancelled");
        const Layer& L = layers_[li];
        // Rows [from, n) past the keys and values.
        const int from = li + 1 == cfg_.layers ? lastFrom : 0, rows = n - from;
        // The layer's input norm, after the residual of the last layer's output.
        const auto layerInput = [&](int i0, int i1) { addAndNorm(i0, i1, li > 0, L.inNorm.data()); };
        matmulManyMaking({{&L.q, q}, {&L.k, k}, {&L.v, v}}, normed, n, layerInput, pool);
        // Causal attention of every new position over the cache, per query head in a few runs of
        // positions of about equal work, each run in one call (which lays the keys out once for
        // it) after normalising and rotating its queries. The first run to reach a key/value head
        // puts its keys (normed and rotated) and values in the cache; the others wait for them.
        // Pieces go through the key/value heads first, so the first of each thread makes a head's
        // keys and values and none waits.
        for (int kv = 0; kv < kvh; ++kv) keysMade[kv].store(0, std::memory_order_relaxed);
        pool.parallelFor(
            static_cast<size_t>(heads) * runs,
            [&](size_t b, size_t e, unsigned worker) {
                WorkerScratch& scratch = pool.scratch(worker);
                for (size_t idx = b; idx < e; ++idx) {
                    const int kv = static_cast<int>(idx % kvh), rest = static_cast<int>(idx / kvh);
                    const int h = kv * group + rest % group, r = rest / group;
                    makeKeysValues(li, L, kv);
                    const int i0 = std::max(runStart[r], from), i1 = std::max(runStart[r + 1], from);
                    for (int i = i0; i < i1; ++i) normRope(row(q, i, qw) + h * hd, L.qNorm.data(), i);
                    if (i0 >= i1) continue;
                    const size_t at = static_cast<size_t>(i0) * qw + static_cast<size_t>(h) * hd;
                    attendQueries(&q[at], static_cast<size_t>(qw), i1 - i0, cache.keys(li, kv, 0),
                                  cache.values(li, kv, 0), static_cast<size_t>(hd), p0 + i0 + 1, true, hd, scale,
                                  &attn[at], static_cast<size_t>(qw), scratch);
                }
            },
            attentionPieces == 1 ? 1 : static_cast<size_t>(heads) * runs);
        matmul(L.o, row(attn, from, qw), rows, row(tmp, from, H), pool);
        // The feed-forward part's input norm, after the residual of the attention's output.
        const auto feedForwardInput = [&](int i0, int i1) {
            addAndNorm(from + i0, from + i1, true, L.postNorm.data());
        };
        const RowMaker makeFeedForwardInput = feedForwardInput;
        matmulSwiGlu(L.gate, L.up, row(normed, from, H), rows, row(gate, from, I), row(up, from, I), pool,
                     &makeFeedForwardInput);
        matmul(L.down, row(gate, from, I), rows, row(tmp, from, H), pool);
    }
    // The residual of the last layer's output, where it is read.
    forRows([&](int i) {
        if (i < lastFrom) return;
        float* xi = row(x, i, H);
        const float* ti = row(tmp, i, H);
        for (int c = 0; c < H; ++c) xi[c] += ti[c];
    });
    cache.advance(n);

    float* finalHidden = sized(s.finalHidden, static_cast<size_t>(n - first) * H, pool);
    for (int i = first; i < n; ++i)
        rmsNorm(&x[static_cast<size_t>(i) * H], &finalHidden[static_cast<size_t>(i - first) * H], H, finalNorm_.data(),
                cfg_.rmsEps);
}

Matrix TextDecoder::forward(const Matrix& input, KVCache& cache, Scratch& s, bool allPositions) const {
    ThreadPool& pool = *s.pool;
    const int n = input.rows, H = cfg_.hidden;
    if (input.cols != H) throw AsrError::invalid("embedding width for the decoder");
    if (n == 0) return Matrix(0, cfg_.vocab);
    float* x = sized(s.x, input.data.size(), pool);
    std::memcpy(x, input.data.data(), sizeof(float) * input.data.size());
    const int first = allPositions ? 0 : n - 1, count = n - first;
    runLayers(x, n, cache, s, first, nullptr);
    Matrix logits(count, cfg_.vocab);
    matmul(embedding_, s.finalHidden.data(), count, logits.data.data(), pool);
    return logits;
}

int32_t TextDecoder::forwardGreedy(const Matrix& input, KVCache& cache, Scratch& s) const {
    ThreadPool& pool = *s.pool;
    const int n = input.rows;
    if (input.cols != cfg_.hidden) throw AsrError::invalid("embedding width for the decoder");
    if (n == 0) throw AsrError::invalid("empty input for the decoder");
    float* x = sized(s.x, input.data.size(), pool);
    std::memcpy(x, input.data.data(), sizeof(float) * input.data.size());
    runLayers(x, n, cache, s, n - 1, nullptr);
    return greedyFromFinalHidden(s);
}

std::vector<int32_t> TextDecoder::forwardGreedyRows(const Matrix& input, KVCache& cache, Scratch& s, int count,
                                                    const std::atomic<bool>* cancel) const {
    ThreadPool& pool = *s.pool;
    const int n = input.rows, V = cfg_.vocab;
    if (input.cols != cfg_.hidden) throw AsrError::invalid("embedding width for the decoder");
    if (n == 0) throw AsrError::invalid("empty input for the decoder");
    count = std::clamp(count, 1, n);
    float* x = sized(s.x, input.data.size(), pool);
    std::memcpy(x, input.data.data(), sizeof(float) * input.data.size());
    runLayers(x, n, cache, s, n - count, cancel);
    if (count == 1) return {greedyFromFinalHidden(s)};
    // The output layer over all the rows at once reads the embedding once.
    float* logits = sized(s.rowLogits, static_cast<size_t>(count) * V, pool);
    matmul(embedding_, s.finalHidden.data(), count, logits, pool);
    std::vector<int32_t> ids(static_cast<size_t>(count));
    pool.parallelFor(static_cast<size_t>(count), [&](size_t b, size_t e, unsigned) {
        for (size_t r = b; r < e; ++r) {
            const float* row = logits + r * V;
            ids[r] = static_cast<int32_t>(std::max_element(row, row + V) - row);
        }
    });
    return ids;
}

int32_t TextDecoder::nextToken(int32_t id, KVCache& cache, Scratch& s) const {
    if (id < 0 || id >= cfg_.vocab) throw AsrError::invalid("token id " + std::to_string(id));
    float* x = sized(s.x, static_cast<size_t>(cfg_.hidden), *s.pool);
    dequantizeRows(embedding_, id, id + 1, x);
    runLayers(x, 1, cache, s, 0, nullptr);
    return greedyFromFinalHidden(s);
}

int32_t TextDecoder::greedyFromFinalHidden(Scratch& s) const {
    ThreadPool& pool = *s.pool;
    const LinearWeight& w = embedding_;
    PreparedVector& px = s.outputPrepared;
    prepareVectorFor(px, s.finalHidden.data(), w);
    const size_t workers = pool.size();
    s.bestValue.assign(workers, -std::numeric_limits<float>::infinity());
    s.bestIndex.assign(workers, -1);
    const int rows = w.rows();
    // Pieces of whole 16-row blocks; each worker keeps its best (value, first index) over the
    // rows it ran, in a small buffer of logits that never leaves its cache. This is the longest
    // pass of a step (a sixth of its weights), so each share is cut into many pieces: with four,
    // the last thread still had a whole piece to run when the first was done, a fifth of the pass
    // (0.5 of 2.4 ms for the 1.7B model); with sixteen the others take most of that over.
    constexpr size_t kPiecesPerThread = 16;
    const size_t blocks = (static_cast<size_t>(rows) + 15) / 16;
    // What the next token reads first.
    const ThreadPool::ReadAhead firstPass = readAheadOf({&layers_[0].q, &layers_[0].k, &layers_[0].v});
    pool.parallelFor(
        blocks,
        [&](size_t b, size_t e, unsigned worker) {
            constexpr int kStep = 512;
            float part[kStep];
            float best = s.bestValue[worker];
            int32_t bestAt = s.bestIndex[worker];
            for (int r0 = static_cast<int>(b * 16), end = std::min(rows, static_cast<int>(e * 16)); r0 < end;
                 r0 += kStep) {
                const int r1 = std::min(end, r0 + kStep);
                matvecRows(w, px, part - r0, r0, r1);
                for (int r = r0; r < r1; ++r)
                    // Pieces may run in any order: of equal values the first index is kept.
                    if (part[r - r0] > best || bestAt < 0 || (part[r - r0] == best && r < bestAt)) {
                        best = part[r - r0];
                        bestAt = r;
                    }
            }
            s.bestValue[worker] = best;
            s.bestIndex[worker] = bestAt;
        },
        std::min<size_t>(blocks, workers * kPiecesPerThread), ThreadPool::Split::owned, &firstPass);
    int32_t id = -1;
    float best = 0;
    for (size_t i = 0; i < workers; ++i) {
        if (s.bestIndex[i] < 0) continue;
        if (id < 0 || s.bestValue[i] > best || (s.bestValue[i] == best && s.bestIndex[i] < id)) {
            best = s.bestValue[i];
            id = s.bestIndex[i];
        }
    }
    return id;
}

} // namespace talvora::asr
