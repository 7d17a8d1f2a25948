#pragma once
// The working state of one use of a Model: the decoder's key/value cache, the activation buffers
// of the encoder and the decoder, and the flag that stops the use. Model::makeContext() makes one;
// every operation that computes takes it. The model itself holds only what it loaded, so any
// number of contexts may run on one model at the same time, each on one thread at a time.
//
// A context keeps its buffers between calls (fresh ones would be fresh zero pages every time), so
// a use that recurs (the engine's recognitions, the preview's cycles) keeps its context.
#include "asr/AudioEncoder.h"
#include "asr/KVCache.h"
#include "asr/TextDecoder.h"

#include <atomic>

namespace talvora::asr {

class RecognitionContext {
public:
    explicit RecognitionContext(KVCache cache) : cache_(std::move(cache)) {}
    RecognitionContext(RecognitionContext&&) noexcept = default;
    RecognitionContext& operator=(RecognitionContext&&) noexcept = default;
    RecognitionContext(const RecognitionContext&) = delete;
    RecognitionContext& operator=(const RecognitionContext&) = delete;

    // What the decoder was fed so far in this use.
    KVCache& cache() { return cache_; }
    const KVCache& cache() const { return cache_; }

    // Once `flag` is set, encoding and batched decoding passes of this context end at their next
    // layer with AsrError runtime (a pass leaves the cache as it was). Null: never stopped. The
    // flag belongs to the caller and must outlive the calls that read it.
    void setStopFlag(const std::atomic<bool>* flag) { stop_ = flag; }
    const std::atomic<bool>* stopFlag() const { return stop_; }

    AudioEncoder::Scratch& encoderScratch() { return encoder_; }
    TextDecoder::Scratch& decoderScratch() { return decoder_; }

private:
    KVCache cache_;
    AudioEncoder::Scratch encoder_;
    TextDecoder::Scratch decoder_;
    const std::atomic<bool>* stop_ = nullptr;
};

} // namespace talvora::asr
