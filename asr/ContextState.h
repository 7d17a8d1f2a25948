#pragma once
// What a RecognitionContext holds, for the engine's own parts: the threads its kernels run on
// (each with its WorkerScratch), the decoder's cache, the encoder's and decoder's buffers, and
// what a whole recording's recognition passes from one stage to the next.
#include "asr/AudioEncoder.h"
#include "asr/KVCache.h"
#include "asr/Matrix.h"
#include "asr/Mel.h"
#include "asr/RecognitionContext.h"
#include "asr/Scratch.h"
#include "asr/TextDecoder.h"
#include "asr/ThreadPool.h"

#include <array>
#include <cstddef>
#include <memory>
#include <vector>

namespace talvora::asr {

struct ContextState {
    ContextState(int layers, int kvHeads, int headDim, const ContextOptions& options)
        : pool(options.threads, options.background), cache(layers, kvHeads, headDim) {
        encoder.pool = decoder.pool = &pool;
    }
    ThreadPool pool; // first: the buffers below are populated by its threads
    KVCache cache;
    AudioEncoder::Scratch encoder;
    TextDecoder::Scratch decoder;
    // What a whole recording's recognition hands from one stage to the next. Kept between
    // recognitions up to the sizes the context was prepared for, so that the next one writes into
    // memory already faulted in; a longer recording's go when it is done, as they came.
    LogMel mel;
    Matrix audio, embeddings;

    // Every buffer a use may grow, with what it held when the context was prepared for its use
    // (its threads', the encoder's and decoder's, the cache's and the handed-on matrices). A
    // recording longer than that grows them; once it is done they go back to those sizes, so a
    // context holds what its use needs rather than the longest recording's worst case.
    void keepPrepared();
    // Back to the prepared sizes, in fresh memory (the cache emptied first); for a context made
    // without preparation only the handed-on matrices go.
    void releaseBeyondPrepared();
    // Bytes its buffers hold now.
    size_t bytesHeld();

private:
    std::vector<FloatBuffer*> buffers();
    // The matrices one stage hands the next, and the encoder's rows.
    std::array<std::vector<float>*, 4> handedOn() {
        return {&mel.data, &audio.data, &embeddings.data, &encoder.tokens.data};
    }
    bool prepared_ = false;
    std::vector<size_t> keptFloats_;                                                     // of buffers()
    std::array<size_t, 4> keptHandedOn_{};                                               // of handedOn()
    std::vector<std::array<size_t, static_cast<size_t>(ScratchSlot::count)>> keptSlots_; // per thread
    size_t keptPositions_ = 0;                                                           // the cache's
};

} // namespace talvora::asr
