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
#include <memory>

namespace talvora::asr {

namespace {

// Pieces of a pass over `rows` rows of `rowBytes` each: a few per thread, so that a thread the
// machine slows down leaves some of its share to the others, but none under 32 KiB of weights.
size_t passPieces(size_t rows, size_t rowBytes, const ThreadPool& pool) {
    const size_t minRows = std::max<size_t>(16, (32 * 1024) / std::max<size_t>(1, rowBytes));
    return std::max<size_t>(1, std::min<size_t>(pool.size() * 4, (rows + minRows - 1) / minRows));
}
// Each thread reads a contiguous share of a pass's rows, one stream of the weights, and only its
// last pieces move to a thread with time to spare.
constexpr ThreadPool::Split kPassSplit = ThreadPool::Split::owned;

// Asks the caches for `floats` floats from p, without waiting for them.
void fetchAhead(const float* p, size_t floats) {
    for (size_t i = 0; i < floats; i += 16) __builtin_prefetch(p + i, 0, 2);
}

// Rows [b, e) of a pass in units of 16-row blocks (the kernels take four rows at a time).
void blockRows(size_t b, size_t e, int rows, int& r0, int& r1) {
    r0 = static_cast<int>(b * 16);
    r1 = std::min(rows, static_cast<int>(e * 16));
}

} // namespace

ThreadPool::ReadAhead TextDecoder::readAheadOf(std::initializer_list<const LinearWeight*> weights) {
    ThreadPool::ReadAhead ahead;
    for (const LinearWeight* w : weights) ahead.add(w->rowData(0), w->rowBytes() * static_cast<size_t>(w->rows()));
    return ahead;
}

void TextDecoder::stepLayers(float* x, KVCache& cache, Scratch& s) const {
    ThreadPool& pool = *s.pool;
    const int H = cfg_.hidden, hd = cfg_.headDim, heads = cfg_.heads, kvh = cfg_.kvHeads;
    const int qw = heads * hd, I = cfg_.intermediate, half = hd / 2, group = heads / kvh;
    const int p0 = cache.length(), len = p0 + 1;
    cache.reserve(1, &pool);
    float* normed = s.normed.reserve(static_cast<size_t>(std::max(H, I)), false, &pool);
    float* q = s.q.reserve(static_cast<size_t>(qw), false, &pool);
    float* attn = s.attn.reserve(static_cast<size_t>(qw), false, &pool);
    float* tmp = s.tmp.reserve(static_cast<size_t>(H), false, &pool);
    float* gate = s.gate.reserve(static_cast<size_t>(I), false, &pool);
    float* up = s.up.reserve(static_cast<size_t>(I), false, &pool);
    float* cosT = s.cosT.reserve(static_cast<size_t>(half), false, &pool);
    float* sinT = s.sinT.reserve(static_cast<size_t>(half), false, &pool);
    for (int j = 0; j < half; ++j) {
        const float ang = static_cast<float>(p0) * invFreq_[j];
        cosT[j] = std::cos(ang);
        sinT[j] = std::sin(ang);
    }
    auto normAndRope = [&](float* h, const float* normWeight) {
        normRotateHead(h, hd, normWeight, cfg_.rmsEps, cosT, sinT);
    };
    const float scale = 1.0f / std::sqrt(static_cast<float>(hd));
    PreparedVector& px = s.prepared;
    if (s.headsDoneCount < kvh) {
        s.headsDone = std::make_unique<std::atomic<int>[]>(static_cast<size_t>(kvh));
        s.headsDoneCount = kvh;
    }
    std::atomic<int>* const headsDone = s.headsDone.get();
    const size_t hiddenBlocks = (static_cast<size_t>(H) + 15) / 16, innerBlocks = (static_cast<size_t>(I) + 15) / 16;
    // y = w in, for a weight with H outputs (the output and down projections).
    auto hiddenPass = [&](const LinearWeight& w, const float* in, float* y, const ThreadPool::ReadAhead& next) {
        prepareVectorFor(px, in, w);
        pool.parallelFor(
            hiddenBlocks,
            [&](size_t b, size_t e, unsigned) {
                int r0, r1;
                blockRows(b, e, H, r0, r1);
                matvecRows(w, px, y, r0, r1);
            },
            passPieces(static_cast<size_t>(H), w.rowBytes(), pool), kPassSplit, &next);
    };

    rmsNormRow(x, normed, H, layers_[0].inNorm.data(), cfg_.rmsEps);
    for (int li = 0; li < cfg_.layers; ++li) {
        const Layer& L = layers_[li];
        // q, k and v in whole heads (a key/value head's query heads, its key, its value, then the
        // next head's), each normed and rotated by the thread that made it, keys and values
        // straight into the cache. No join before attention: whichever thread finishes the last
        // head of a key/value head's group runs that group's attention over the whole cache.
        prepareVectorFor(px, normed, L.q);
        const ThreadPool::ReadAhead afterAttention = readAheadOf({&L.o});
        const int perGroup = group + 2, units = kvh * perGroup;
        for (int h = 0; h < kvh; ++h) headsDone[h].store(0, std::memory_order_relaxed);
        pool.parallelFor(
            static_cast<size_t>(units),
            [&](size_t b, size_t e, unsigned worker) {
                for (size_t ui = b; ui < e; ++ui) {
                    const int h = static_cast<int>(ui) / perGroup, m = static_cast<int>(ui) % perGroup;
                    // The group's cached keys and values, for its attention once its heads are
                    // done (mostly on this thread: a thread's share is whole groups), come in
                    // while its projections run.
                    if (m == 0) {
                        fetchAhead(cache.keys(li, h, 0), static_cast<size_t>(p0) * hd);
                        fetchAhead(cache.values(li, h, 0), static_cast<size_t>(p0) * hd);
                    }
                    if (m < group) {
                        const int qh = h * group + m;
                        matvecRows(L.q, px, q, qh * hd, (qh + 1) * hd);
                        normAndRope(q + static_cast<size_t>(qh) * hd, L.qNorm.data());
                    } else if (m == group) {
                        // matvecRows writes rows at their own index: the head's cache row is
                        // handed over as the base its rows are counted from.
                        float* key = cache.keys(li, h, p0);
                        matvecRows(L.k, px, key - static_cast<size_t>(h) * hd, h * hd, (h + 1) * hd);
                        normAndRope(key, L.kNorm.data());
                    } else {
                        float* value = cache.values(li, h, p0);
                        matvecRows(L.v, px, value - static_cast<size_t>(h) * hd, h * hd, (h + 1) * hd);
                    }
                    // The count's acquire-release makes the group's other heads visible here.
                    if (headsDone[h].fetch_add(1, std::memory_order_acq_rel) + 1 < perGroup) continue;
                    float* const scores =
                        pool.scratch(worker).floats(ScratchSlot::scores, static_cast<size_t>(group) * len);
                    const size_t at = static_cast<size_t>(h) * group * hd;
                    attendGroup(q + at, group, cache.keys(li, h, 0), cache.values(li, h, 0), static_cast<size_t>(hd),
                                len, hd, scale, attn + at, scores);
                }
            },
            std::min<size_t>(static_cast<size_t>(units), pool.size() * 4), kPassSplit, &afterAttention);

        const ThreadPool::ReadAhead afterOutput = readAheadOf({&L.gate, &L.up});
        hiddenPass(L.o, attn, tmp, afterOutput);
        addRmsNormRow(x, tmp, normed, H, L.postNorm.data(), cfg_.rmsEps);

        // Gate and up of the same rows on the same thread, so SwiGLU follows at once.
        prepareVectorFor(px, normed, L.gate);
        const ThreadPool::ReadAhead afterGateUp = readAheadOf({&L.down});
        pool.parallelFor(
            innerBlocks,
            [&](size_t b, size_t e, unsigned) {
                int r0, r1;
                blockRows(b, e, I, r0, r1);
                matvecRows(L.gate, px, gate, r0, r1);
                matvecRows(L.up, px, up, r0, r1);
                siluGateRange(gate + r0, up + r0, static_cast<size_t>(r1 - r0));
            },
            passPieces(static_cast<size_t>(I), 2 * L.gate.rowBytes(), pool), kPassSplit, &afterGateUp);

        // After the last layer comes the output layer, the front of it.
        const ThreadPool::ReadAhead afterDown =
            li + 1 < cfg_.layers ? readAheadOf({&layers_[li + 1].q, &layers_[li + 1].k, &layers_[li + 1].v})
                                 : readAheadOf({&embedding_});
        hiddenPass(L.down, gate, tmp, afterDown);
        if (li + 1 < cfg_.layers)
            addRmsNormRow(x, tmp, normed, H, layers_[li + 1].inNorm.data(), cfg_.rmsEps);
        else
            for (int c = 0; c < H; ++c) x[c] += tmp[c];
    }
    cache.advance(1);
}

} // namespace talvora::asr
