/*
 * Turns a range of log-mel frames into output embeddings, one row per encoder step. encode splits
 * the range into chunks of 2 * nWindow frames and reuses the features of full chunks kept from
 * earlier calls. It runs the others through convFrontEnd in batches: three 3x3 stride-2
 * convolutions, each done directly, through packed columns or through plain im2col columns.
 * projectFeatures multiplies the gathered features by conv_out and adds per-chunk positions. The
 * transformer layers then attend within windows of chunks, followed by the final norm, proj1 and
 * proj2. All buffers live in the caller's Scratch; reserveFrontEnd and reserveLayers size them
 * before use, and prepare can size them ahead with product scratch too.
 */
#include "asr/AudioEncoder.h"

#include "asr/Activations.h"
#include "asr/AsrError.h"
#include "asr/Model.h"
#include "asr/ThreadPool.h"
#include "asr/kernels/Kernels.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace talvora::asr {

namespace {

// Equals ceil(in / 2) for in >= 1, e.g. 128 gives 64 and 7 gives 4 (outputs at 0, 2, 4, 6).
int convOut(int in) { return (in - 1) / 2 + 1; } // kernel 3, stride 2, padding 1

// im2col for a 3x3 stride-2 padding-1 convolution over [chunks][H][W][C] (channel last).
// Row (c, oh, ow) holds, for kh, kw, ci, the input at (2 oh + kh - 1, 2 ow + kw - 1, ci).
void im2col(const float* in, int chunks, int H, int W, int C, float* cols, ThreadPool& pool) {
    const int OH = convOut(H), OW = convOut(W);
    const size_t rowLen = static_cast<size_t>(9) * C;
    // Tasks are (chunk, output row) pairs; each writes only its own OW rows of cols, so tasks need
    // no locking.
    pool.parallelFor(static_cast<size_t>(chunks) * OH, [&](size_t b, size_t e, unsigned) {
        for (size_t idx = b; idx < e; ++idx) {
            const int c = static_cast<int>(idx / OH), oh = static_cast<int>(idx % OH);
            for (int ow = 0; ow < OW; ++ow) {
                // Row r = (c * OH + oh) * OW + ow holds 9 * C floats, ordered by kh, then kw, then
                // channel, matching the weight's input width of 9 * C.
                float* row = cols + ((static_cast<size_t>(c) * OH + oh) * OW + ow) * rowLen;
                for (int kh = 0; kh < 3; ++kh) {
                    const int ih = 2 * oh + kh - 1;
                    for (int kw = 0; kw < 3; ++kw) {
                        const int iw = 2 * ow + kw - 1;
                        float* dst = row + static_cast<size_t>(kh * 3 + kw) * C;
                        // Taps that fall outside the image stand for the zero padding and are
                        // written as zeros.
                        if (ih < 0 || ih >= H || iw < 0 || iw >= W) {
                            std::memset(dst, 0, sizeof(float) * C);
                        } else {
                            std::memcpy(dst, in + ((static_cast<size_t>(c) * H + ih) * W + iw) * C, sizeof(float) * C);
                        }
                    }
                }
            }
        }
    });
}

// The same columns written straight in the packed layout of the matrix product (see
// packedInputIndex), rows past the last zeroed up to the end of their block.
void im2colPacked(const float* in, int chunks, int H, int W, int C, float* packed, ThreadPool& pool) {
    const int OH = convOut(H), OW = convOut(W);
    // K is the depth of one column row; rows counts every output position of every chunk.
    const size_t K = static_cast<size_t>(9) * C, rows = static_cast<size_t>(chunks) * OH * OW;
    pool.parallelFor(static_cast<size_t>(chunks) * OH, [&](size_t b, size_t e, unsigned) {
        for (size_t idx = b; idx < e; ++idx) {
            const int c = static_cast<int>(idx / OH), oh = static_cast<int>(idx % OH);
            for (int ow = 0; ow < OW; ++ow) {
                const size_t r = (static_cast<size_t>(c) * OH + oh) * OW + ow;
                // Each row starts at its packedInputIndex base, and the code below steps its
                // columns 32 floats apart, so 32 rows share one block interleaved column by
                // column.
                float* base = packed + packedInputIndex(r, 0, K);
                for (int kh = 0; kh < 3; ++kh) {
                    const int ih = 2 * oh + kh - 1;
                    for (int kw = 0; kw < 3; ++kw) {
                        const int iw = 2 * ow + kw - 1;
                        float* dst = base + static_cast<size_t>(kh * 3 + kw) * C * 32;
                        if (ih < 0 || ih >= H || iw < 0 || iw >= W) {
                            for (int ci = 0; ci < C; ++ci) dst[static_cast<size_t>(ci) * 32] = 0.0f;
                        } else {
                            const float* src = in + ((static_cast<size_t>(c) * H + ih) * W + iw) * C;
                            for (int ci = 0; ci < C; ++ci) dst[static_cast<size_t>(ci) * 32] = src[ci];
                        }
                    }
                }
            }
        }
    });
    // Runs after the parallel pass. It zeroes the unused rows of the last block, e.g. rows 70 to
    // 95 when there are 70 rows, and does nothing when rows is a multiple of 32.
    for (size_t r = rows; r % 32 != 0; ++r) {
        float* base = packed + packedInputIndex(r, 0, K);
        for (size_t k = 0; k < K; ++k) base[k * 32] = 0.0f;
    }
}

// Three arguments select the pool-wide gelu overload rather than the scalar gelu of Activations.h.
void geluInPlace(float* v, size_t n, ThreadPool& pool) { gelu(v, n, pool); }

} // namespace

// Three rounding-up halvings, the same as convOut applied three times for r >= 1, e.g. 100 -> 50
// -> 25 -> 13 steps. Zero frames give 0 steps.
int AudioEncoder::stepsForFrames(int r) {
    for (int i = 0; i < 3; ++i) r = (r + 1) / 2;
    return r;
}

AudioEncoder::AudioEncoder(const SafetensorsArchive& a, const AudioEncoderConfig& cfg) : cfg_(cfg) {
    const int C = cfg.convChannels, d = cfg.dModel;
    const std::string p = "audio_tower.";
    // The first convolution sees a single input channel, so its rows are only 9 wide; the later
    // two read 9 taps of C channels.
    conv1_ = LinearWeight::fromArchive(a, p + "conv2d1", C, 9, true);
    conv2_ = LinearWeight::fromArchive(a, p + "conv2d2", C, 9 * C, true);
    conv3_ = LinearWeight::fromArchive(a, p + "conv2d3", C, 9 * C, true);
    // Mel bins left after three halvings, e.g. 128 -> 64 -> 32 -> 16.
    freqOut_ = convOut(convOut(convOut(cfg.numMelBins)));
    // Input width C * freqOut_ matches the feature order convFrontEnd writes, channel * H + freq.
    convOut_ = LinearWeight::fromArchive(a, p + "conv_out", d, C * freqOut_, false);
    for (int i = 0; i < cfg.layers; ++i) {
        const std::string l = p + "layers." + std::to_string(i) + ".";
        Layer L;
        L.ln1w = loadVector(a, l + "self_attn_layer_norm.weight", d);
        L.ln1b = loadVector(a, l + "self_attn_layer_norm.bias", d);
        L.ln2w = loadVector(a, l + "final_layer_norm.weight", d);
        L.ln2b = loadVector(a, l + "final_layer_norm.bias", d);
        L.q = LinearWeight::fromArchive(a, l + "self_attn.q_proj", d, d, true);
        L.k = LinearWeight::fromArchive(a, l + "self_attn.k_proj", d, d, true);
        L.v = LinearWeight::fromArchive(a, l + "self_attn.v_proj", d, d, true);
        L.o = LinearWeight::fromArchive(a, l + "self_attn.out_proj", d, d, true);
        L.fc1 = LinearWeight::fromArchive(a, l + "fc1", cfg.ffnDim, d, true);
        L.fc2 = LinearWeight::fromArchive(a, l + "fc2", d, cfg.ffnDim, true);
        layers_.push_back(std::move(L));
    }
    lnPostW_ = loadVector(a, p + "ln_post.weight", d);
    lnPostB_ = loadVector(a, p + "ln_post.bias", d);
    proj1_ = LinearWeight::fromArchive(a, p + "proj1", d, d, true);
    proj2_ = LinearWeight::fromArchive(a, p + "proj2", cfg.outputDim, d, true);

    // Sinusoids for the positions of one chunk: sines of every timescale first, then cosines.
    const int steps = stepsForFrames(2 * cfg.nWindow), half = d / 2;
    positions_.assign(static_cast<size_t>(steps) * d, 0.0f);
    // Timescales run geometrically from 1 down to 1/10000 over the half dimensions; the max keeps
    // half = 1 from dividing by zero.
    const double logInc = std::log(10000.0) / std::max(1, half - 1);
    for (int t = 0; t < steps; ++t)
        for (int i = 0; i < half; ++i) {
            // invTs is 1 for i = 0 and exp(-log 10000) = 1/10000 for i = half - 1.
            const float invTs = static_cast<float>(std::exp(-logInc * i));
            const float ang = static_cast<float>(t) * invTs;
            positions_[static_cast<size_t>(t) * d + i] = std::sin(ang);
            positions_[static_cast<size_t>(t) * d + half + i] = std::cos(ang);
        }
}

std::vector<std::pair<std::string, const LinearWeight*>> AudioEncoder::productWeights() const {
    // Only layer 0's weights are listed for the layers, one entry per kind; the single q pointer
    // stands under the name for all four attention projections.
    std::vector<std::pair<std::string, const LinearWeight*>> w{
        {"conv2d2", &conv2_}, {"conv2d3", &conv3_}, {"conv_out", &convOut_}, {"proj1", &proj1_}, {"proj2", &proj2_}};
    if (!layers_.empty())
        for (auto [name, lw] : {std::pair{"q/k/v/out_proj", &layers_[0].q}, std::pair{"fc1", &layers_[0].fc1},
                                std::pair{"fc2", &layers_[0].fc2}})
            w.emplace_back(name, lw);
    return w;
}

size_t AudioEncoder::weightBytes() const {
    // Only the LinearWeight members are counted; norm vectors and positions_ are not.
    size_t b = conv1_.storedBytes() + conv2_.storedBytes() + conv3_.storedBytes() + convOut_.storedBytes() +
               proj1_.storedBytes() + proj2_.storedBytes();
    for (auto& l : layers_)
        b += l.q.storedBytes() + l.k.storedBytes() + l.v.storedBytes() + l.o.storedBytes() + l.fc1.storedBytes() +
             l.fc2.storedBytes();
    return b;
}

// Plans the three stages. The first has Cin = 1, so it is never direct or packed and goes through
// the shallow product in convFrontEnd. Each later stage prefers direct over packed columns, with
// plain columns as the fallback.
std::array<AudioEncoder::ConvStage, 3> AudioEncoder::convStages(int chunks, int width) const {
    std::array<ConvStage, 3> stages;
    const LinearWeight* convs[3] = {&conv1_, &conv2_, &conv3_};
    int H = cfg_.numMelBins, W = width, Cin = 1;
    for (int s = 0; s < 3; ++s) {
        ConvStage& st = stages[s];
        st = {convs[s], H, W, Cin, convOut(H), convOut(W), 0, false, false};
        st.rows = static_cast<size_t>(chunks) * st.OH * st.OW;
        st.direct = Cin > 1 && convolutionSupported(*convs[s], Cin);
        st.packed = !st.direct && Cin > 1 && packedInputsSupported(*convs[s]);
        H = st.OH;
        W = st.OW;
        Cin = cfg_.convChannels;
    }
    return stages;
}

// chunks sizes the per-batch images and columns; allChunks sizes feats and proj, which gather
// every chunk of a call for the single conv_out product.
void AudioEncoder::reserveFrontEnd(Scratch& scratch, int chunks, int allChunks, int width, bool products) const {
    ThreadPool& pool = *scratch.pool;
    const int H0 = cfg_.numMelBins, C = cfg_.convChannels, d = cfg_.dModel;
    // image and next trade places after every convolution: each is sized for the largest of all.
    size_t images = static_cast<size_t>(chunks) * H0 * width, cols = 0;
    int H = H0, W = width;
    for (const ConvStage& st : convStages(chunks, width)) {
        const size_t depth = static_cast<size_t>(9) * st.Cin;
        // Direct stages read the image itself and need no columns; packed columns take
        // packedInputFloats, which covers the padded final block.
        if (!st.direct) cols = std::max(cols, st.packed ? packedInputFloats(st.rows, depth) : st.rows * depth);
        images = std::max(images, st.rows * C);
        // The first stage uses no matrix kernel, so only later stages reserve product scratch.
        if (products && st.Cin > 1) reserveProductScratch(*st.w, static_cast<int>(st.rows), 1, pool);
        H = st.OH;
        W = st.OW;
    }
    scratch.image.reserve(images, false, &pool);
    scratch.next.reserve(images, false, &pool);
    scratch.cols.reserve(cols, false, &pool);
    // After the loop, H and W are the final frequency and time sizes, so one chunk's features take
    // W * C * H floats.
    scratch.feats.reserve(static_cast<size_t>(allChunks) * W * C * H, false, &pool);
    scratch.proj.reserve(static_cast<size_t>(allChunks) * W * d, false, &pool);
    if (products) reserveProductScratch(convOut_, allChunks * W, 1, pool);
}

void AudioEncoder::reserveLayers(Scratch& sc, int T, bool products) const {
    ThreadPool& pool = *sc.pool;
    const size_t td = static_cast<size_t>(T) * cfg_.dModel;
    sc.normed.reserve(td, false, &pool);
    // separate holds the q, k and v planes back to back, each T * dModel floats.
    sc.separate.reserve(3 * td, false, &pool);
    sc.tmp.reserve(td, false, &pool);
    sc.attn.reserve(td, false, &pool);
    sc.ffn.reserve(static_cast<size_t>(T) * cfg_.ffnDim, false, &pool);
    if (!products) return;
    if (!layers_.empty()) {
        const Layer& L = layers_[0];
        reserveProductScratch(L.q, T, 3, pool);
        for (const LinearWeight* w : {&L.o, &L.fc1, &L.fc2}) reserveProductScratch(*w, T, 1, pool);
    }
    reserveProductScratch(proj1_, T, 1, pool);
    reserveProductScratch(proj2_, T, 1, pool);
    // Tokens in a full attention window, capped at T. For example, nWindow = 50 gives 13 steps per
    // chunk, and nWindowInfer = 400 gives 4 chunks, so the window is 52.
    const int window = std::min(T, stepsForFrames(2 * cfg_.nWindow) * std::max(1, cfg_.nWindowInfer / (2 * cfg_.nWindow)));
    reserveAttentionScratch(window, cfg_.dModel / cfg_.heads, pool);
}

// Reserves everything encode would use for this many frames, product scratch included, so that
// encode itself only checks the sizes.
void AudioEncoder::prepare(Scratch& scratch, int frames) const {
    if (frames <= 0) return;
    const int chunkLen = 2 * cfg_.nWindow;
    const int chunks = (frames + chunkLen - 1) / chunkLen;
    reserveFrontEnd(scratch, frontEndBatch(chunks), chunks, std::min(frames, chunkLen), true);
    int tokens = 0;
    // Counted chunk by chunk, as encode does. For example, 250 frames with chunkLen 100 give 13 +
    // 13 + 7 = 33 tokens.
    for (int f = 0; f < frames; f += chunkLen) tokens += stepsForFrames(std::min(chunkLen, frames - f));
    reserveLayers(scratch, tokens, true);
    // Presizes the token matrix. encode resets it to zero rows and appends.
    scratch.tokens.reshape(tokens, cfg_.dModel);
}

// Splits chunks into the fewest batches of at most kFrontEndBatch and spreads them evenly. For
// example, 9 chunks under a limit of 4 make 3 batches of 3 rather than 4, 4 and 1.
int AudioEncoder::frontEndBatch(int chunks) {
    if (chunks <= 0) return 0;
    const int batches = (chunks + kFrontEndBatch - 1) / kFrontEndBatch;
    return (chunks + batches - 1) / batches;
}

void AudioEncoder::convFrontEnd(Scratch& scratch, const LogMel& mel, const int* starts, const int* lengths,
                                int chunks, int width, float* feats) const {
    ThreadPool& pool = *scratch.pool;
    const int H0 = cfg_.numMelBins, C = cfg_.convChannels;
    FloatBuffer& cur = scratch.image;
    FloatBuffer& cols = scratch.cols;
    FloatBuffer& next = scratch.next;
    // Input image [chunk][mel bin][time][1], zero beyond each chunk's frames.
    const size_t image = static_cast<size_t>(chunks) * H0 * width;
    // Shorter chunks are padded to width, so the whole image is cleared before the frames are
    // copied in.
    std::memset(cur.data(), 0, image * sizeof(float));
    for (int c = 0; c < chunks; ++c)
        for (int h = 0; h < H0; ++h)
            for (int t = 0; t < lengths[c]; ++t)
                cur.data()[(static_cast<size_t>(c) * H0 + h) * width + t] = mel.at(h, starts[c] + t);

    int H = H0, W = width;
    for (const ConvStage& st : convStages(chunks, width)) {
        const LinearWeight* const conv = st.w;
        const int Cin = st.Cin;
        const size_t rows = st.rows;
        if (st.direct) {
            // Read from the image itself, the activation applied as each task's outputs are made.
            convolve3x3Stride2(*conv, cur.data(), chunks, H, W, Cin, true, next.data(), pool);
        } else if (Cin == 1) {
            im2col(cur.data(), chunks, H, W, Cin, cols.data(), pool);
            // Nine inputs per output: far too thin for the matrix kernels.
            std::vector<float> wt(static_cast<size_t>(9) * C), wrows(static_cast<size_t>(9) * C);
            conv->dequantizeRows(0, C, wrows.data());
            for (int ch = 0; ch < C; ++ch)
                for (int k = 0; k < 9; ++k)
                    wt[static_cast<size_t>(k) * C + ch] = wrows[static_cast<size_t>(ch) * 9 + k];
            shallowProductGelu(cols.data(), rows, 9, wt.data(), conv->bias(), C, next.data(), pool);
        } else {
            if (st.packed) {
                im2colPacked(cur.data(), chunks, H, W, Cin, cols.data(), pool);
                matmulPacked(*conv, cols.data(), static_cast<int>(rows), next.data(), pool);
            } else {
                im2col(cur.data(), chunks, H, W, Cin, cols.data(), pool);
                matmul(*conv, cols.data(), static_cast<int>(rows), next.data(), pool);
            }
            geluInPlace(next.data(), rows * C, pool);
        }
        // The output becomes the next stage's input; after the last stage, cur holds the final
        // activations.
        cur.swap(next);
        H = st.OH;
        W = st.OW;
    }
    // cur: [chunk][freq H][time W][channel]; features per time step: channel * H + freq.
    const int F = C * H;
    // Each task turns channel-last activations of one (chunk, time step) into the feature row that
    // conv_out expects.
    pool.parallelFor(static_cast<size_t>(chunks) * W, [&](size_t b, size_t e, unsigned) {
        for (size_t ct = b; ct < e; ++ct) {
            const size_t c = ct / W, t = ct % W;
            float* dst = feats + ct * F;
            for (int h = 0; h < H; ++h) {
                const float* src = cur.data() + ((c * H + h) * W + t) * C;
                for (int ch = 0; ch < C; ++ch) dst[static_cast<size_t>(ch) * H + h] = src[ch];
            }
        }
    });
}

void AudioEncoder::projectFeatures(Scratch& scratch, const std::vector<int>& lengths, int W, Matrix& out) const {
    ThreadPool& pool = *scratch.pool;
    const int chunks = static_cast<int>(lengths.size()), d = cfg_.dModel;
    FloatBuffer& proj = scratch.proj;
    // One product covers all chunks * W rows, padded steps included; those are dropped below.
    matmul(convOut_, scratch.feats.data(), chunks * W, proj.data(), pool);
    for (int c = 0; c < chunks; ++c) {
        // Only steps made from real frames are kept, e.g. 7 of 13 for a 50-frame chunk.
        const int valid = stepsForFrames(lengths[c]);
        const size_t at = out.data.size();
        // encode has already reserved the full token count, so appending here is not expected to
        // reallocate.
        out.data.resize(at + static_cast<size_t>(valid) * d);
        for (int t = 0; t < valid; ++t) {
            const float* src = proj.data() + static_cast<size_t>(c * W + t) * d;
            const float* pos =
                positions_.data() + static_cast<size_t>(std::min(t, stepsForFrames(2 * cfg_.nWindow) - 1)) * d;
            float* dst = out.data.data() + at + static_cast<size_t>(t) * d;
            for (int i = 0; i < d; ++i) dst[i] = src[i] + pos[i];
        }
        // out.rows grows with the data, keeping the row count and the buffer in step.
        out.rows += valid;
    }
}

// Full bidirectional attention inside each window of rows [windowStarts[w], windowStarts[w + 1])
// of q, k and v (each row d wide), every window in one pass of the pool: tasks of up to 16
// queries of one head of one window.
void AudioEncoder::attention(const float* q, const float* k, const float* v, const std::vector<int>& windowStarts,
                             float* out, ThreadPool& pool) const {
    const int d = cfg_.dModel, heads = cfg_.heads, hd = d / heads;
    const float scale = 1.0f / std::sqrt(static_cast<float>(hd));
    // firstTask[w]: the first task of window w; each window's tasks run head by head.
    std::vector<size_t> firstTask(windowStarts.size(), 0);
    // Prefix sums of the tasks per window. For example, windows of 52 and 33 tokens with 16 heads
    // take 16 * 4 and 16 * 3 tasks, so firstTask is {0, 64, 112}. There is one more entry than
    // there are windows.
    for (size_t w = 0; w + 1 < windowStarts.size(); ++w)
        firstTask[w + 1] = firstTask[w] + static_cast<size_t>(heads) * ((windowStarts[w + 1] - windowStarts[w] + 15) / 16);
    pool.parallelFor(firstTask.back(), [&](size_t b, size_t e, unsigned worker) {
        WorkerScratch& scratch = pool.scratch(worker);
        size_t w = 0;
        for (size_t idx = b; idx < e; ++idx) {
            while (idx >= firstTask[w + 1]) ++w;
            const int tokens = windowStarts[w + 1] - windowStarts[w], blocks = (tokens + 15) / 16;
            // Tasks run head by head: in window 1 of that example, task 70 is local 6, which gives
            // head 2 and i0 = 0.
            const int h = static_cast<int>((idx - firstTask[w]) / blocks),
                      i0 = static_cast<int>((idx - firstTask[w]) % blocks) * 16;
            // base points at the window's first row in this head's columns; rows are d apart.
            // Queries start i0 rows further on and read keys and values of this window only.
            const size_t base = static_cast<size_t>(windowStarts[w]) * d + h * hd, at = base + static_cast<size_t>(i0) * d;
            attendQueries(q + at, static_cast<size_t>(d), std::min(16, tokens - i0), k + base, v + base,
                          static_cast<size_t>(d), tokens, false, hd, scale, out + at, static_cast<size_t>(d), scratch);
        }
    });
}

Matrix AudioEncoder::encode(Scratch& sc, const LogMel& mel, int first, int count,
                            const std::atomic<bool>* cancel) const {
    Matrix result;
    encode(sc, mel, first, count, result, cancel);
    return result;
}

void AudioEncoder::encode(Scratch& sc, const LogMel& mel, int first, int count, Matrix& result,
                          const std::atomic<bool>* cancel) const {
    ThreadPool& pool = *sc.pool;
    const int d = cfg_.dModel;
    // The result is emptied first, so count <= 0 returns zero rows.
    result.reshape(0, cfg_.outputDim);
    if (count <= 0) return;
    if (first < 0 || first + count > mel.frames) throw AsrError::invalid("frame range for the audio encoder");
    if (mel.nMels != cfg_.numMelBins) throw AsrError::invalid("log-mel bin count for this model");
    const int chunkLen = 2 * cfg_.nWindow;
    std::vector<int> starts, lengths;
    // For example, count = 250 and chunkLen = 100 give lengths 100, 100 and 50.
    for (int f = 0; f < count; f += chunkLen) {
        starts.push_back(first + f);
        lengths.push_back(std::min(chunkLen, count - f));
    }
    const int width = *std::max_element(lengths.begin(), lengths.end());

    // Convolutions a few chunks at a time (see kFrontEndBatch), their features gathered for one
    // product with conv_out over every chunk: its weight (14 MB) is read once per call.
    Matrix& x = sc.tokens;
    x.reshape(0, d);
    size_t tokens = 0;
    for (int l : lengths) tokens += static_cast<size_t>(stepsForFrames(l));
    x.data.reserve(tokens * d);
    const int chunks = static_cast<int>(starts.size()), batch = frontEndBatch(chunks);
    // The activations of a batch are tens of megabytes: kept in the use's scratch between calls.
    reserveFrontEnd(sc, std::min(chunks, batch), chunks, width, false);
    // The features of every chunk take this many floats at the call's width; chunk c starts at c *
    // chunkFeatures in feats.
    const size_t chunkFeatures = static_cast<size_t>(stepsForFrames(width)) * freqOut_ * cfg_.convChannels;
    // The full chunks an earlier call convolved from the same frames are taken as they were,
    // wherever they stand now (a chunk's features do not depend on its place: the positions come
    // after, and a commit of the preview moves its tail to the front); a call's full chunks are
    // convolved at the full width, whatever else it holds. The others are convolved in batches of
    // consecutive chunks.
    const bool keep = sc.keepChunks && width == chunkLen;
    std::vector<char> taken(static_cast<size_t>(chunks), 0);
    std::vector<char> used(sc.keptChunks.size(), 0);
    if (keep)
        for (int c = 0; c < chunks; ++c) {
            if (lengths[c] != chunkLen) continue;
            for (size_t i = 0; i < sc.keptChunks.size(); ++i) {
                const Scratch::KeptChunk& k = sc.keptChunks[i];
                // A kept chunk matches only once, only with the expected sizes, and only if its
                // saved mel frames equal this chunk's.
                if (used[i] || k.mel.size() != static_cast<size_t>(mel.nMels) * chunkLen ||
                    k.feats.size() != chunkFeatures || !sameMelFrames(mel, starts[c], k.mel))
                    continue;
                std::copy(k.feats.begin(), k.feats.end(), sc.feats.data() + c * chunkFeatures);
                taken[c] = used[i] = 1;
                break;
            }
        }
    // Counts the chunks actually convolved in this call, leaving out reused ones.
    sc.chunksConvolved = 0;
    for (int c0 = 0; c0 < chunks;) {
        if (taken[c0]) {
            ++c0;
            continue;
        }
        int n = 0;
        while (c0 + n < chunks && !taken[c0 + n] && n < batch) ++n;
        convFrontEnd(sc, mel, starts.data() + c0, lengths.data() + c0, n, width, sc.feats.data() + c0 * chunkFeatures);
        sc.chunksConvolved += n;
        c0 += n;
    }
    if (keep) {
        // This call's full chunks, then those kept before that it did not take, up to
        // kKeptChunks (two windows' worth).
        std::vector<Scratch::KeptChunk> kept;
        for (int c = 0; c < chunks; ++c) {
            if (lengths[c] != chunkLen) continue;
            Scratch::KeptChunk k;
            k.mel = melFrames(mel, starts[c], chunkLen);
            const float* f = sc.feats.data() + c * chunkFeatures;
            k.feats.assign(f, f + chunkFeatures);
            kept.push_back(std::move(k));
        }
        // Kept chunks this call used are already present as copies of its own chunks, so only
        // unused ones carry over.
        for (size_t i = 0; i < sc.keptChunks.size() && kept.size() < kKeptChunks; ++i)
            if (!used[i]) kept.push_back(std::move(sc.keptChunks[i]));
        if (kept.size() > kKeptChunks) kept.resize(kKeptChunks);
        sc.keptChunks = std::move(kept);
    }
    projectFeatures(sc, lengths, stepsForFrames(width), x);
    const int T = x.rows;
    // Attention windows: groups of chunks covering nWindowInfer frames.
    const int chunksPerWindow = std::max(1, cfg_.nWindowInfer / chunkLen);
    std::vector<int> windowStarts;
    {
        int tok = 0;
        for (size_t c = 0; c < lengths.size(); ++c) {
            if (c % chunksPerWindow == 0) windowStarts.push_back(tok);
            tok += stepsForFrames(lengths[c]);
        }
        windowStarts.push_back(tok);
    }

    // Product scratch is left to prepare; here only the buffers are sized.
    reserveLayers(sc, T, false);
    FloatBuffer& normed = sc.normed;
    FloatBuffer& separate = sc.separate;
    FloatBuffer& tmp = sc.tmp;
    FloatBuffer& attn = sc.attn;
    FloatBuffer& ffn = sc.ffn;
    // Row-wise steps (norms, residual adds) shared out by tokens.
    auto forRows = [&](FunctionRef<void(int)> fn) {
        pool.parallelFor(static_cast<size_t>(T), [&](size_t b, size_t e, unsigned) {
            for (size_t t = b; t < e; ++t) fn(static_cast<int>(t));
        });
    };
    // x is the residual stream. add, if any, is added to it, and the norm output goes to normed,
    // the input of the next products. An empty weight skips the norm.
    auto addAndNorm = [&](const float* add, const std::vector<float>& w, const std::vector<float>& b) {
        forRows([&](int t) {
            float* xt = x.row(t);
            if (add)
                for (int c = 0; c < d; ++c) xt[c] += add[static_cast<size_t>(t) * d + c];
            if (!w.empty()) layerNorm(xt, normed.data() + static_cast<size_t>(t) * d, d, w.data(), b.data(), 1e-5f);
        });
    };
    const size_t plane = static_cast<size_t>(T) * d;
    float* const q = separate.data();
    float* const k = q + plane;
    float* const v = k + plane;
    // Each layer ends by norming for the next layer's attention, so only layer 0's first norm
    // happens here. Without layers, the final norm happens here instead.
    addAndNorm(nullptr, layers_.empty() ? lnPostW_ : layers_[0].ln1w, layers_.empty() ? lnPostB_ : layers_[0].ln1b);
    for (size_t li = 0; li < layers_.size(); ++li) {
        // Cancellation is checked only between layers; a layer under way runs to its end.
        if (cancel && cancel->load(std::memory_order_relaxed)) throw AsrError::runtime("encoding cancelled");
        const Layer& L = layers_[li];
        // q, k and v come from the same normed rows in one call.
        matmulMany({{&L.q, q}, {&L.k, k}, {&L.v, v}}, normed.data(), T, pool);
        attention(q, k, v, windowStarts, attn.data(), pool);
        matmul(L.o, attn.data(), T, tmp.data(), pool);
        addAndNorm(tmp.data(), L.ln2w, L.ln2b);
        matmulGelu(L.fc1, normed.data(), T, ffn.data(), pool);
        matmul(L.fc2, ffn.data(), T, tmp.data(), pool);
        // The residual, and the next layer's (or the final) norm with it.
        const bool last = li + 1 == layers_.size();
        addAndNorm(tmp.data(), last ? lnPostW_ : layers_[li + 1].ln1w, last ? lnPostB_ : layers_[li + 1].ln1b);
    }
    // normed now holds ln_post's output, which proj1 and then proj2 turn into the outputDim-wide
    // result.
    matmulGelu(proj1_, normed.data(), T, tmp.data(), pool);
    result.reshape(T, cfg_.outputDim);
    matmul(proj2_, tmp.data(), T, result.data.data(), pool);
}

} // namespace talvora::asr
