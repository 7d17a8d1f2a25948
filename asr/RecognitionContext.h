#pragma once
// The working state of one use of a Model: the threads its kernels run on (with their working
// buffers), the decoder's key/value cache, the activation buffers of the encoder and the decoder,
// and the flag that stops the use. Two contexts never wait for each other: each has its own
// threads, and a background one's yield the cores to a foreground one's while both run. Model::makeContext() makes one;
// every operation that computes takes it. The model itself holds only what it loaded, so any
// number of contexts may run on one model at the same time, each on one thread at a time.
//
// A context keeps its buffers between calls (fresh ones would be fresh zero pages every time), so
// a use that recurs (the engine's recognitions, the preview's cycles) keeps its context.
#include "asr/AudioEncoder.h"
#include "asr/KVCache.h"
#include "asr/TextDecoder.h"
#include "asr/ThreadPool.h"

#include <atomic>
#include <memory>

namespace talvora::asr {

struct ContextOptions {
    unsigned threads = 0;    // 0: ThreadPool::defaultThreads()
    bool background = false; // its threads at the lowest priority (background listening)
    // The recording its buffers are sized for when it is made (a typical dictation; 0: none, each
    // grows on first use). A longer one grows them then.
    double preparedSeconds = 10;
};

class RecognitionContext {
public:
    using Options = ContextOptions;
    explicit RecognitionContext(KVCache cache, Options options = {})
        : pool_(std::make_unique<ThreadPool>(options.threads, options.background)), cache_(std::move(cache)) {
        encoder_.pool = decoder_.pool = pool_.get();
    }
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

    ThreadPool& pool() { return *pool_; }
    AudioEncoder::Scratch& encoderScratch() { return encoder_; }
    TextDecoder::Scratch& decoderScratch() { return decoder_; }

private:
    std::unique_ptr<ThreadPool> pool_; // first: the scratches below point into it
    KVCache cache_;
    AudioEncoder::Scratch encoder_;
    TextDecoder::Scratch decoder_;
    const std::atomic<bool>* stop_ = nullptr;
};

} // namespace talvora::asr
