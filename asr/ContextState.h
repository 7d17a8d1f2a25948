#pragma once
// What a RecognitionContext holds, for the engine's own parts: the threads its kernels run on
// (each with its WorkerScratch), the decoder's cache, the encoder's and decoder's buffers, and
// what a whole recording's recognition passes from one stage to the next.
#include "asr/AudioEncoder.h"
#include "asr/KVCache.h"
#include "asr/Matrix.h"
#include "asr/Mel.h"
#include "asr/RecognitionContext.h"
#include "asr/TextDecoder.h"
#include "asr/ThreadPool.h"

#include <memory>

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
    // Kept between recognitions, so that the next one writes into memory already faulted in.
    LogMel mel;
    Matrix audio, embeddings;
};

} // namespace talvora::asr
