#pragma once
// A small fork-join pool for the engine's kernels: parallelFor splits [0, n) into contiguous
// pieces, runs them on the workers and on the calling thread, and returns when all are done.
// One parallelFor at a time per pool (nested calls run inline on the caller): a pool belongs to
// one use (a recognition context), which calls it from one thread at a time.
//
// Decoding one token posts about a hundred small jobs of tens of microseconds each, so the
// pieces are handed out lock-free and idle workers spin for a while before they sleep.
#include "asr/Scratch.h"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

namespace talvora::asr {

// A non-owning reference to a callable, for jobs that live on the caller's stack while the pool
// runs them: unlike std::function it never allocates, whatever the lambda captures.
template <typename Signature>
class FunctionRef;

template <typename R, typename... Args>
class FunctionRef<R(Args...)> {
public:
    template <typename F, typename = std::enable_if_t<!std::is_same_v<std::decay_t<F>, FunctionRef>>>
    FunctionRef(F&& f) // NOLINT: implicit, like std::function
        : object_(const_cast<void*>(static_cast<const void*>(&f))),
          call_([](void* o, Args... args) -> R { return (*static_cast<std::remove_reference_t<F>*>(o))(args...); }) {}
    R operator()(Args... args) const { return call_(object_, args...); }

private:
    void* object_;
    R (*call_)(void*, Args...);
};

class ThreadPool {
public:
    // threads 0: defaultThreads(). `background`: the workers run at the lowest scheduling
    // priority, and each job waits until no foreground pool of the process has run one for a
    // moment, so a use in the foreground gets the cores and the memory bandwidth first.
    explicit ThreadPool(unsigned threads = 0, bool background = false);
    ~ThreadPool();
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    unsigned size() const { return static_cast<unsigned>(workers_.size()) + 1; }

    // The working buffers of thread `worker` (the index parallelFor hands its job; 0 is the
    // calling thread, which is also the one outside any job).
    WorkerScratch& scratch(unsigned worker = 0) { return scratch_[worker]; }

    // fn(begin, end, worker) over pieces of [0, n); at most `pieces` pieces (0: size()).
    //  shared: any thread takes the next piece, in order.
    //  owned:  each thread first runs the pieces of its own contiguous share of [0, n), in order,
    //          so what one thread reads is one stream; a thread done with its share takes pieces
    //          from the far end of the others' shares.
    enum class Split { shared, owned };
    using Job = FunctionRef<void(size_t, size_t, unsigned)>;

    // Memory the next job will read (the weights of the next pass of a decoding step), which the
    // threads of this one fetch into the caches once they have no piece left to run, until the
    // job ends or a later one is posted: the memory keeps streaming while the last pieces finish
    // and the caller joins, instead of idling at every join. Each range is taken as `threads`
    // equal shares, and each thread fetches the front of its own share (as much as its level-2
    // cache keeps beside what it reads next), the part an owned split of the next job has it
    // read first.
    // Only addresses are handed over, never read through: fetching ahead cannot fault.
    struct ReadAhead {
        static constexpr int kMaxRanges = 4;
        struct Range {
            const void* at = nullptr;
            size_t bytes = 0;
        };
        Range ranges[kMaxRanges];
        int count = 0;
        // Appends [at, at + bytes) (ignored past kMaxRanges).
        ReadAhead& add(const void* at, size_t bytes);
    };
    void parallelFor(size_t n, Job fn, size_t pieces = 0, Split split = Split::shared,
                     const ReadAhead* readAhead = nullptr);

    // TALVORA_ASR_THREADS, or one per hardware thread.
    static unsigned defaultThreads();

private:
    void runJob(size_t n, Job fn, size_t pieces, Split split, const ReadAhead* readAhead);
    void workerLoop(unsigned index);
    // Claims and runs pieces of job `tag` until none are left; returns how many it ran.
    uint32_t runPieces(uint32_t tag, unsigned index);
    uint32_t runOwnedPieces(uint32_t tag, unsigned index);
    // Fetches chunk `step` of thread `index`'s share of job `tag`'s read-ahead into the caches
    // and counts step on; false once its share is done or the job is no longer the posted one.
    bool readAheadChunk(uint32_t tag, unsigned index, size_t& step);

    std::unique_ptr<WorkerScratch[]> scratch_; // one per thread, the caller's first
    std::vector<std::thread> workers_;
    // The posted job. `claim_` holds the job's tag (high 32 bits) and the next piece (low 32
    // bits); a piece is only run after a successful compare-exchange under its own tag, so a
    // worker late from an earlier job can never take a piece of a later one.
    std::atomic<const Job*> job_{nullptr};
    std::atomic<size_t> jobN_{0}, jobPieces_{0};
    std::atomic<uint64_t> claim_{0};
    std::atomic<bool> jobOwned_{false};
    // An owned job's share of each thread: the job's tag (high 32 bits), the share's next piece
    // from the front (bits 16-31) and its end (low 16 bits); the owner claims at the front,
    // others at the end, each by a compare-exchange under the tag.
    struct alignas(64) Share {
        std::atomic<uint64_t> word{0};
    };
    std::unique_ptr<Share[]> shares_;
    // What each worker ran of the last job it took part in: the job's tag (high 32 bits) and its
    // count of pieces (low), one cache line each, so a join reads them without any worker
    // contending for a shared counter.
    struct alignas(64) Done {
        std::atomic<uint64_t> tagAndCount{0};
    };
    std::unique_ptr<Done[]> done_;
    // The posted job's read-ahead, and the tag of the job it belongs to (0 while it is written).
    // Each thread fetches its own share of every range, the one an owned split of the next job
    // hands it first, into its own caches. A thread late from an earlier job may read ranges half
    // rewritten for a later one; it only fetches then.
    struct AheadRange {
        std::atomic<const uint8_t*> at{nullptr};
        std::atomic<size_t> bytes{0};
    };
    AheadRange ahead_[ReadAhead::kMaxRanges];
    std::atomic<int> aheadCount_{0};
    std::atomic<uint32_t> aheadTag_{0};
    std::atomic<uint32_t> generation_{0};
    std::atomic<int> sleepers_{0};
    std::atomic<bool> stop_{false};
    bool background_ = false;
    std::mutex sleepMutex_;
    std::condition_variable wake_;
};

} // namespace talvora::asr
