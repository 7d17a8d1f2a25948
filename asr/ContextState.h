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
    std::array<size_t, 3> keptFloats{}; // of handedOn()'s, as prepared

    std::array<std::vector<float>*, 3> handedOn() { return {&mel.data, &audio.data, &embeddings.data}; }
    void keepPrepared() {
        for (size_t i = 0; i < keptFloats.size(); ++i) keptFloats[i] = handedOn()[i]->capacity();
    }
    void releaseBeyondPrepared() {
        for (size_t i = 0; i < keptFloats.size(); ++i)
            if (handedOn()[i]->capacity() > keptFloats[i]) std::vector<float>().swap(*handedOn()[i]);
    }
};

} // namespace talvora::asr
