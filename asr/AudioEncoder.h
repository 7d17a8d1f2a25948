#pragma once
// The audio tower: three stride-2 3x3 convolutions per 100-frame chunk, a linear projection,
// per-chunk sinusoidal positions, transformer layers attending inside windows of 8 chunks, and a
// two-layer projector to the decoder's width. Weights stay bf16 (tiles are widened per task).
#include "asr/FloatBuffer.h"
#include "asr/LinearWeight.h"
#include "asr/Matrix.h"
#include "asr/Mel.h"
#include "asr/ModelConfig.h"

#include <array>
#include <atomic>
#include <string>
#include <utility>
#include <vector>

namespace talvora::asr {

class ThreadPool;

class AudioEncoder {
public:
    AudioEncoder(const SafetensorsArchive& archive, const AudioEncoderConfig& config);

    // Activation buffers of one use, kept between its calls: fresh ones would be fresh zero pages
    // on every call.
    struct Scratch {
        FloatBuffer normed, separate, tmp, attn, ffn;
        FloatBuffer image, cols, next, feats, proj; // the convolutional front end
        Matrix tokens;                              // the layers' rows, positions added
        ThreadPool* pool = nullptr;                 // the threads the use's kernels run on
        // A use that encodes a growing recording piece by piece (the preview: each cycle its
        // tail again, a little longer) keeps the convolved features of the full chunks it
        // encoded: a chunk's front end reads only its own frames, so a later call whose chunk has
        // the same frames takes them instead of convolving it again (at most kKeptChunks).
        bool keepChunks = false;
        struct KeptChunk {
            std::vector<float> mel;   // [bins][chunk frames]
            std::vector<float> feats; // the front end's output steps
        };
        std::vector<KeptChunk> keptChunks;
        int chunksConvolved = 0; // by the last call
    };

    // Frames [first, first + count) of `mel` in one call, working in `scratch`; result tokens x
    // outputDim. A set `cancel` flag ends the call at the next layer with AsrError runtime.
    Matrix encode(Scratch& scratch, const LogMel& mel, int first, int count,
                  const std::atomic<bool>* cancel = nullptr) const;
    // The same into `out`, in the memory it has when that is enough.
    void encode(Scratch& scratch, const LogMel& mel, int first, int count, Matrix& out,
                const std::atomic<bool>* cancel = nullptr) const;

    // Grows `scratch` and its pool's threads' buffers to what encoding `frames` frames in one call
    // needs, so that call finds them ready.
    void prepare(Scratch& scratch, int frames) const;
    // Valid output steps of a chunk of r frames (three ceil-halvings).
    static int stepsForFrames(int r);

    size_t weightBytes() const;
    // One weight of each shape of the many-input products, by name (the layers' from layer 0).
    std::vector<std::pair<std::string, const LinearWeight*>> productWeights() const;

private:
    struct Layer {
        std::vector<float> ln1w, ln1b, ln2w, ln2b;
        LinearWeight q, k, v, o, fc1, fc2;
    };
    // Convolutions for `chunks` chunks of width `width` (mel columns given per chunk): each
    // chunk's features per output step (channel * freq + freq bin) at feats.
    void convFrontEnd(Scratch& scratch, const LogMel& mel, const int* starts, const int* lengths, int chunks,
                      int width, float* feats) const;
    // conv_out over the features of every chunk (W steps each, lengths as given) in scratch.feats;
    // appends the valid rows (positions added) to `out`.
    void projectFeatures(Scratch& scratch, const std::vector<int>& lengths, int W, Matrix& out) const;
    // The buffers of the front end for batches of `chunks` chunks of `width` out of allChunks,
    // and of the layers for T tokens; with `products`, those of their products' kernels too.
    void reserveFrontEnd(Scratch& scratch, int chunks, int allChunks, int width, bool products) const;
    // The three convolutions' shapes for `chunks` chunks of `width`: each one's input image
    // (H x W x Cin), its output (OH x OW), its rows of im2col, and whether its product reads the
    // image itself (direct) or the im2col rows, packed or not.
    struct ConvStage {
        const LinearWeight* w;
        int H, W, Cin, OH, OW;
        size_t rows;
        bool direct, packed;
    };
    std::array<ConvStage, 3> convStages(int chunks, int width) const;
    void reserveLayers(Scratch& scratch, int T, bool products) const;
    // Chunks the front end convolves at a time, at most: its images (6 MB a chunk) and the
    // im2col rows of its second convolution (14 MB a chunk) are held by every context, so they
    // stay small (with five chunks they were two fifths of a context); two chunks' products
    // (1,600 and 416 rows) still keep every thread busy. The chunks of a call are shared out in
    // batches of near-equal size (frontEndBatch: ten chunks as five of two).
    static constexpr int kFrontEndBatch = 2;
    static constexpr size_t kKeptChunks = 16;
    static int frontEndBatch(int chunks);
    void attention(const float* q, const float* k, const float* v, const std::vector<int>& windowStarts, float* out,
                   ThreadPool& pool) const;

    AudioEncoderConfig cfg_;
    LinearWeight conv1_, conv2_, conv3_, convOut_, proj1_, proj2_;
    std::vector<float> lnPostW_, lnPostB_;
    std::vector<Layer> layers_;
    std::vector<float> positions_; // [steps][dModel] sinusoids for one chunk
    int freqOut_ = 16;
};

} // namespace talvora::asr
