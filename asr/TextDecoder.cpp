#include "asr/TextDecoder.h"

#include "asr/Activations.h"
#include "asr/AsrError.h"
#include "asr/Model.h"
#include "asr/ThreadPool.h"
#include "asr/kernels/Kernels.h"

#include <cblas.h>

#include <cmath>
#include <cstring>

namespace talvora::asr {

TextDecoder::TextDecoder(const SafetensorsArchive& a, const TextDecoderConfig& cfg, ThreadPool& pool)
    : cfg_(cfg), pool_(pool) {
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
    const int half = cfg.headDim / 2;
    invFreq_.resize(half);
    for (int i = 0; i < half; ++i)
        invFreq_[i] = static_cast<float>(1.0 / std::pow(cfg.ropeTheta, (2.0 * i) / cfg.headDim));
}

size_t TextDecoder::bytesPerToken() const {
    size_t b = embedding_.storedBytes();
    for (auto& l : layers_)
        b += l.q.storedBytes() + l.k.storedBytes() + l.v.storedBytes() + l.o.storedBytes() + l.gate.storedBytes() +
             l.up.storedBytes() + l.down.storedBytes();
    return b;
}

void TextDecoder::embed(const std::vector<int32_t>& ids, Matrix& out) const {
    out = Matrix(static_cast<int>(ids.size()), cfg_.hidden);
    for (size_t i = 0; i < ids.size(); ++i) {
        if (ids[i] < 0 || ids[i] >= cfg_.vocab) throw AsrError::invalid("token id " + std::to_string(ids[i]));
        embedding_.dequantizeRows(ids[i], ids[i] + 1, out.row(static_cast<int>(i)));
    }
}

void TextDecoder::linear(const LinearWeight& w, const float* x, int n, float* y) const { matmul(w, x, n, y, pool_); }

Matrix TextDecoder::forward(const Matrix& input, KVCache& cache, bool allPositions) const {
    const int n = input.rows, H = cfg_.hidden, hd = cfg_.headDim, heads = cfg_.heads, kvh = cfg_.kvHeads;
    const int qw = heads * hd, kvw = kvh * hd, I = cfg_.intermediate, half = hd / 2;
    if (input.cols != H) throw AsrError::invalid("embedding width for the decoder");
    if (n == 0) return Matrix(0, cfg_.vocab);
    if (cache.layerCount() != cfg_.layers || cache.kvWidth() != kvw) throw AsrError::invalid("key/value cache for this model");
    const int p0 = cache.length();
    cache.reserve(n);

    std::vector<float> x(input.data), normed(static_cast<size_t>(n) * H), q(static_cast<size_t>(n) * qw),
        k(static_cast<size_t>(n) * kvw), v(static_cast<size_t>(n) * kvw), attn(static_cast<size_t>(n) * qw),
        tmp(static_cast<size_t>(n) * H), gate(static_cast<size_t>(n) * I), up(static_cast<size_t>(n) * I);
    // Rotary angles of the new positions.
    std::vector<float> cosT(static_cast<size_t>(n) * half), sinT(static_cast<size_t>(n) * half);
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < half; ++j) {
            const float ang = static_cast<float>(p0 + i) * invFreq_[j];
            cosT[static_cast<size_t>(i) * half + j] = std::cos(ang);
            sinT[static_cast<size_t>(i) * half + j] = std::sin(ang);
        }
    auto rope = [&](float* h, int i) {
        const float* c = &cosT[static_cast<size_t>(i) * half];
        const float* s = &sinT[static_cast<size_t>(i) * half];
        for (int j = 0; j < half; ++j) {
            const float a = h[j], b = h[j + half];
            h[j] = a * c[j] - b * s[j];
            h[j + half] = b * c[j] + a * s[j];
        }
    };
    const float scale = 1.0f / std::sqrt(static_cast<float>(hd));
    const int group = heads / kvh;
    // A single token over a short cache is too little work to share out: the fork and join would
    // cost more than the attention itself.
    const double attentionWork = static_cast<double>(n) * heads * (p0 + n) * hd;
    const size_t attentionPieces = attentionWork < 1e5 ? 1 : 0;

    for (int li = 0; li < cfg_.layers; ++li) {
        const Layer& L = layers_[li];
        for (int i = 0; i < n; ++i)
            rmsNorm(&x[static_cast<size_t>(i) * H], &normed[static_cast<size_t>(i) * H], H, L.inNorm.data(), cfg_.rmsEps);
        matmulMany({{&L.q, q.data()}, {&L.k, k.data()}, {&L.v, v.data()}}, normed.data(), n, pool_);
        for (int i = 0; i < n; ++i) {
            for (int h = 0; h < heads; ++h) {
                float* qh = &q[static_cast<size_t>(i) * qw + h * hd];
                rmsNorm(qh, qh, hd, L.qNorm.data(), cfg_.rmsEps);
                rope(qh, i);
            }
            for (int h = 0; h < kvh; ++h) {
                float* kh = &k[static_cast<size_t>(i) * kvw + h * hd];
                rmsNorm(kh, kh, hd, L.kNorm.data(), cfg_.rmsEps);
                rope(kh, i);
            }
            std::memcpy(cache.keys(li, p0 + i), &k[static_cast<size_t>(i) * kvw], sizeof(float) * kvw);
            std::memcpy(cache.values(li, p0 + i), &v[static_cast<size_t>(i) * kvw], sizeof(float) * kvw);
        }
        // Causal attention of every new position over the cache (grouped-query heads).
        pool_.parallelFor(static_cast<size_t>(n) * heads, [&](size_t b, size_t e, unsigned) {
            std::vector<float> scores(static_cast<size_t>(p0 + n));
            for (size_t idx = b; idx < e; ++idx) {
                const int i = static_cast<int>(idx / heads), h = static_cast<int>(idx % heads), kv = h / group;
                const int len = p0 + i + 1;
                const float* qh = &q[static_cast<size_t>(i) * qw + h * hd];
                // scores = K q (keys of this kv head, rows kvw apart), then o = V^T p.
                cblas_sgemv(CblasRowMajor, CblasNoTrans, len, hd, scale, cache.keys(li, 0) + kv * hd, kvw, qh, 1,
                            0.0f, scores.data(), 1);
                softmax(scores.data(), len);
                float* o = &attn[static_cast<size_t>(i) * qw + h * hd];
                cblas_sgemv(CblasRowMajor, CblasTrans, len, hd, 1.0f, cache.values(li, 0) + kv * hd, kvw,
                            scores.data(), 1, 0.0f, o, 1);
            }
        }, attentionPieces);
        linear(L.o, attn.data(), n, tmp.data());
        for (size_t i = 0; i < tmp.size(); ++i) x[i] += tmp[i];
        for (int i = 0; i < n; ++i)
            rmsNorm(&x[static_cast<size_t>(i) * H], &normed[static_cast<size_t>(i) * H], H, L.postNorm.data(), cfg_.rmsEps);
        matmulMany({{&L.gate, gate.data()}, {&L.up, up.data()}}, normed.data(), n, pool_);
        for (size_t i = 0; i < gate.size(); ++i) gate[i] = silu(gate[i]) * up[i];
        linear(L.down, gate.data(), n, tmp.data());
        for (size_t i = 0; i < tmp.size(); ++i) x[i] += tmp[i];
    }
    cache.advance(n);

    const int first = allPositions ? 0 : n - 1, count = n - first;
    std::vector<float> finalHidden(static_cast<size_t>(count) * H);
    for (int i = 0; i < count; ++i)
        rmsNorm(&x[static_cast<size_t>(first + i) * H], &finalHidden[static_cast<size_t>(i) * H], H, finalNorm_.data(),
                cfg_.rmsEps);
    Matrix logits(count, cfg_.vocab);
    linear(embedding_, finalHidden.data(), count, logits.data.data());
    return logits;
}

}  // namespace talvora::asr
