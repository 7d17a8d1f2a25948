#pragma once
// The working state of one use of a Model: the threads its kernels run on (with their working
// buffers), the decoder's key/value cache, the activation buffers of the encoder and the decoder,
// and the flag that stops the use. Two contexts never wait for each other: each has its own
// threads, and a background one's yield the cores to a foreground one's while both run.
// Model::makeContext() makes one, its buffers sized from the model; every operation that computes
// takes it. The model itself holds only what it loaded, so any number of contexts may run on one
// model at the same time, each on one thread at a time.
//
// A context keeps its buffers between calls (fresh ones would be fresh zero pages every time), so
// a use that recurs (the engine's recognitions, the preview's cycles) keeps its context. What it
// holds is the engine's own (asr/ContextState.h); its users see the cache's length only.
#include <atomic>
#include <memory>

namespace talvora::asr {

class KVCache;
struct ContextState;

struct ContextOptions {
    unsigned threads = 0;    // 0: TALVORA_ASR_THREADS, or one per hardware thread
    bool background = false; // its threads at the lowest priority (background listening)
    // The recording its buffers are sized for when it is made (a typical dictation; 0: none, each
    // grows on first use). A longer one grows them then.
    double preparedSeconds = 10;
};

class RecognitionContext {
public:
    using Options = ContextOptions;
    RecognitionContext(int layers, int kvHeads, int headDim, Options options = {});
    ~RecognitionContext();
    RecognitionContext(RecognitionContext&&) noexcept;
    RecognitionContext& operator=(RecognitionContext&&) noexcept;
    RecognitionContext(const RecognitionContext&) = delete;
    RecognitionContext& operator=(const RecognitionContext&) = delete;

    // Positions the decoder was fed so far in this use; trim drops the last n (all, for n at
    // least the length), clear all of them. The memory stays for the next use.
    int length() const;
    void trim(int n);
    void clear();

    // Once `flag` is set, encoding and batched decoding passes of this context end at their next
    // layer with AsrError runtime (a pass leaves the cache as it was). Null: never stopped. The
    // flag belongs to the caller and must outlive the calls that read it.
    void setStopFlag(const std::atomic<bool>* flag) { stop_ = flag; }
    const std::atomic<bool>* stopFlag() const { return stop_; }

    // What a use grew past the sizes the context was prepared for goes back to those sizes (the
    // cache emptied), so a long recording's worst case is not kept for the next use.
    void releaseBeyondPrepared();

    // The engine's own: the cache, the threads, the buffers.
    KVCache& cache();
    ContextState& state() { return *state_; }

private:
    std::unique_ptr<ContextState> state_;
    const std::atomic<bool>* stop_ = nullptr;
};

} // namespace talvora::asr
