// One decoding step of the text decoder: a single new position through every layer. A step is
// bound by reading the weights once, so each layer reads them in four passes of the pool (its
// attention inside the first) and does everything that needs only part of a pass's output inside
// that pass, on the thread that made it.
#include "asr/Activations.h"
#include "asr/AsrError.h"
#include "asr/TextDecoder.h"
#include "asr/ThreadPool.h"
#include "asr/kernels/Kernels.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace talvora::asr {

namespace {

// Pieces of a pass over `rows` rows of `rowBytes` each: a couple per thread, so that a thread
// the machine slows down leaves some of its share to the others, but none under 64 KiB of weights.
size_t passPieces(size_t rows, size_t rowBytes, const ThreadPool& pool) {
    const size_t minRows = std::max<size_t>(16, (64 * 1024) / std::max<size_t>(1, rowBytes));
    return std::max<size_t>(1, std::min<size_t>(pool.size() * 2, (rows + minRows - 1) / minRows));
}

// Rows [b, e) of a pass in units of 16-row blocks (the kernels take four rows at a time).
void blockRows(size_t b, size_t e, int rows, int& r0, int& r1) {
    r0 = static_cast<int>(b * 16);
    r1 = std::min(rows, static_cast<int>(e * 16));
}

} // namespace

void TextDecoder::stepLayers(float* x, KVCache& cache) const {
    const int H = cfg_.hidden, hd = cfg_.headDim, heads = cfg_.heads, kvh = cfg_.kvHeads;
    const int qw = heads * hd, I = cfg_.intermediate, half = hd / 2, group = heads / kvh;
    const int p0 = cache.length(), len = p0 + 1;
    cache.reserve(1);
    Scratch& s = scratch_;
    float* normed = s.normed.reserve(static_cast<size_t>(std::max(H, I)));
    float* q = s.q.reserve(static_cast<size_t>(qw));
    float* attn = s.attn.reserve(static_cast<size_t>(qw));
    float* tmp = s.tmp.reserve(static_cast<size_t>(H));
    float* gate = s.gate.reserve(static_cast<size_t>(I));
    float* up = s.up.reserve(static_cast<size_t>(I));
    float* cosT = s.cosT.reserve(static_cast<size_t>(half));
    float* sinT = s.sinT.reserve(static_cast<size_t>(half));
    for (int j = 0; j < half; ++j) {
        const float ang = static_cast<float>(p0) * invFreq_[j];
        cosT[j] = std::cos(ang);
        sinT[j] = std::sin(ang);
    }
    auto normAndRope = [&](float* h, const float* normWeight) {
        rmsNorm(h, h, hd, normWeight, cfg_.rmsEps);
        rotateHalves(h, cosT, sinT, half);
    };
    const float scale = 1.0f / std::sqrt(static_cast<float>(hd));
    PreparedVector& px = s.prepared;
    const size_t hiddenBlocks = (static_cast<size_t>(H) + 15) / 16, innerBlocks = (static_cast<size_t>(I) + 15) / 16;
    // y = w in, for a weight with H outputs (the output and down projections).
    auto hiddenPass = [&](const LinearWeight& w, const float* in, float* y) {
        prepareVectorFor(px, in, w);
        pool_.parallelFor(
            hiddenBlocks,
            [&](size_t b, size_t e, unsigned) {
                int r0, r1;
                blockRows(b, e, H, r0, r1);
                matvecRows(w, px, y, r0, r1);
            },
            passPieces(static_cast<size_t>(H), w.rowBytes(), pool_));
    };

    rmsNorm(x, normed, H, layers_[0].inNorm.data(), cfg_.rmsEps);
    for (int li = 0; li < cfg_.layers; ++li) {
        const Layer& L = layers_[li];
        // Per key/value head, on one thread: its group's query heads, its key and its value, each
        // normed and rotated, the key and value straight into the cache, then the group's
        // attention over the whole cache. matvecRows writes rows at their own index, so a head's
        // cache row is handed over as the base its rows are counted from.
        prepareVectorFor(px, normed, L.q);
        pool_.parallelFor(
            static_cast<size_t>(kvh),
            [&](size_t b, size_t e, unsigned) {
                thread_local std::vector<float> scores;
                if (scores.size() < static_cast<size_t>(group) * len) scores.resize(static_cast<size_t>(group) * len);
                for (size_t kv = b; kv < e; ++kv) {
                    const int h = static_cast<int>(kv);
                    float* qg = q + static_cast<size_t>(h) * group * hd;
                    matvecRows(L.q, px, q, h * group * hd, (h + 1) * group * hd);
                    for (int g = 0; g < group; ++g) normAndRope(qg + static_cast<size_t>(g) * hd, L.qNorm.data());
                    float* key = cache.keys(li, h, p0);
                    matvecRows(L.k, px, key - static_cast<size_t>(h) * hd, h * hd, (h + 1) * hd);
                    normAndRope(key, L.kNorm.data());
                    float* value = cache.values(li, h, p0);
                    matvecRows(L.v, px, value - static_cast<size_t>(h) * hd, h * hd, (h + 1) * hd);
                    attendGroup(qg, group, cache.keys(li, h, 0), cache.values(li, h, 0), static_cast<size_t>(hd), len,
                                hd, scale, attn + static_cast<size_t>(h) * group * hd, scores.data());
                }
            },
            static_cast<size_t>(kvh));

        hiddenPass(L.o, attn, tmp);
        for (int c = 0; c < H; ++c) x[c] += tmp[c];
        rmsNorm(x, normed, H, L.postNorm.data(), cfg_.rmsEps);

        // Gate and up of the same rows on the same thread, so SwiGLU follows at once.
        prepareVectorFor(px, normed, L.gate);
        pool_.parallelFor(
            innerBlocks,
            [&](size_t b, size_t e, unsigned) {
                int r0, r1;
                blockRows(b, e, I, r0, r1);
                matvecRows(L.gate, px, gate, r0, r1);
                matvecRows(L.up, px, up, r0, r1);
                siluGateRange(gate + r0, up + r0, static_cast<size_t>(r1 - r0));
            },
            passPieces(static_cast<size_t>(I), 2 * L.gate.rowBytes(), pool_));

        hiddenPass(L.down, gate, tmp);
        for (int c = 0; c < H; ++c) x[c] += tmp[c];
        if (li + 1 < cfg_.layers) rmsNorm(x, normed, H, layers_[li + 1].inNorm.data(), cfg_.rmsEps);
    }
    cache.advance(1);
}

} // namespace talvora::asr
