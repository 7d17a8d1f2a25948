#include "asr/ThreadPool.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace talvora::asr {

namespace {
thread_local bool tInsidePool = false;

// Jobs follow each other within microseconds while audio is encoded or a token decoded; a
// worker spins this long after its last job before it sleeps on the condition variable.
constexpr auto kSpinTime = std::chrono::microseconds(200);
constexpr uint64_t kNotReady = 0xffffffffu;
// Bytes of read-ahead a thread fetches at a time before it looks for the next job again.
constexpr size_t kAheadChunk = 16 * 1024;
// The most a thread reads ahead of the next job, over all its ranges: half its level-2 cache.
constexpr size_t kAheadPerThread = 512 * 1024;

// Foreground jobs under way in this process, and when the last one ended (steady-clock
// nanoseconds). A background pool posts a job only once no foreground one has run for
// kForegroundLinger: both pools at full thread count on the same cores, a background thread
// even at nice 19 took cores from the foreground's threads in the middle of their pieces (each
// join then waited for it) and the memory bandwidth a decoding step is bound by.
std::atomic<int> gForegroundJobs{0};
std::atomic<int64_t> gForegroundEnded{0};
// Longer than the gaps between the jobs of one recognition (microseconds between the passes of
// a decoding step), so a background job waits for the foreground's recognition as a whole.
constexpr auto kForegroundLinger = std::chrono::milliseconds(2);

int64_t steadyNanos() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void waitForForeground() {
    const int64_t linger = std::chrono::nanoseconds(kForegroundLinger).count();
    for (;;) {
        if (gForegroundJobs.load(std::memory_order_acquire) == 0) {
            const int64_t idle = steadyNanos() - gForegroundEnded.load(std::memory_order_acquire);
            if (idle >= linger) return;
            std::this_thread::sleep_for(std::chrono::nanoseconds(linger - idle));
        } else {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    }
}

inline void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}
} // namespace

ThreadPool::ThreadPool(unsigned threads, bool background) : background_(background) {
    if (threads == 0) threads = defaultThreads();
    done_ = std::make_unique<Done[]>(threads);
    shares_ = std::make_unique<Share[]>(threads);
    scratch_ = std::make_unique<WorkerScratch[]>(threads);
    scratch_[0].setHelpers(this);
    for (unsigned i = 1; i < threads; ++i)
        workers_.emplace_back([this, i, background] {
            // Linux schedules each thread on its own: nice 19 gives this one a share of a core
            // about a seventieth of a normal thread's while both want it.
            if (background) setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), 19);
            workerLoop(i);
        });
}

ThreadPool::~ThreadPool() {
    {
        std::lock_guard<std::mutex> lock(sleepMutex_);
        stop_ = true;
    }
    wake_.notify_all();
    for (auto& w : workers_) w.join();
}

unsigned ThreadPool::defaultThreads() {
    if (const char* env = std::getenv("TALVORA_ASR_THREADS")) {
        int v = std::atoi(env);
        if (v > 0 && v <= 1024) return static_cast<unsigned>(v);
    }
    return std::max(1u, std::thread::hardware_concurrency());
}

ThreadPool::ReadAhead& ThreadPool::ReadAhead::add(const void* at, size_t bytes) {
    if (count < kMaxRanges && at && bytes) ranges[count++] = Range{at, bytes};
    return *this;
}

bool ThreadPool::readAheadChunk(uint32_t tag, unsigned index, size_t& step) {
    // Closed (another tag) once a later job is posted, or for a job with nothing to read ahead.
    if (aheadTag_.load(std::memory_order_acquire) != tag) return false;
    const unsigned threads = size();
    const int count = aheadCount_.load(std::memory_order_relaxed);
    bool any = false;
    for (int r = 0; r < count; ++r) {
        const uint8_t* at = ahead_[r].at.load(std::memory_order_relaxed);
        const size_t bytes = ahead_[r].bytes.load(std::memory_order_relaxed);
        const size_t shareBytes = (bytes + threads - 1) / threads;
        const size_t shareEnd = index * shareBytes + std::min(shareBytes, kAheadPerThread / count);
        const size_t from = index * shareBytes + step * kAheadChunk;
        const size_t to = std::min({bytes, shareEnd, from + kAheadChunk});
        for (size_t o = from; o < to; o += 64) __builtin_prefetch(at + o, 0, 2);
        any = any || from < to;
    }
    ++step;
    return any;
}

uint32_t ThreadPool::runPieces(uint32_t tag, unsigned index) {
    if (jobOwned_.load(std::memory_order_relaxed)) return runOwnedPieces(tag, index);
    uint32_t ran = 0;
    for (;;) {
        uint64_t c = claim_.load(std::memory_order_acquire);
        if ((c >> 32) != tag) return ran;
        const uint64_t piece = c & 0xffffffffu;
        // Read before claiming: a successful claim under this tag proves they belong to this job.
        auto* job = job_.load(std::memory_order_relaxed);
        const size_t n = jobN_.load(std::memory_order_relaxed), pieces = jobPieces_.load(std::memory_order_relaxed);
        if (piece >= pieces) return ran;
        if (!claim_.compare_exchange_weak(c, c + 1, std::memory_order_acq_rel)) continue;
        (*job)(n * piece / pieces, n * (piece + 1) / pieces, index);
        ++ran;
    }
}

uint32_t ThreadPool::runOwnedPieces(uint32_t tag, unsigned index) {
    uint32_t ran = 0;
    const unsigned threads = size();
    // Its own share first, front to end; then the others' from their ends.
    for (unsigned k = 0; k < threads; ++k) {
        const unsigned owner = (index + k) % threads;
        const bool mine = k == 0;
        std::atomic<uint64_t>& word = shares_[owner].word;
        for (;;) {
            uint64_t c = word.load(std::memory_order_acquire);
            if ((c >> 32) != tag) return ran;
            const uint64_t front = (c >> 16) & 0xffffu, end = c & 0xffffu;
            if (front >= end) break;
            auto* job = job_.load(std::memory_order_relaxed);
            const size_t n = jobN_.load(std::memory_order_relaxed), pieces = jobPieces_.load(std::memory_order_relaxed);
            const uint64_t next = mine ? c + (uint64_t{1} << 16) : c - 1;
            if (!word.compare_exchange_weak(c, next, std::memory_order_acq_rel)) continue;
            const uint64_t piece = mine ? front : end - 1;
            (*job)(n * piece / pieces, n * (piece + 1) / pieces, index);
            ++ran;
        }
    }
    return ran;
}

void ThreadPool::workerLoop(unsigned index) {
    uint32_t seen = 0;
    tInsidePool = true;
    for (;;) {
        auto spinStart = std::chrono::steady_clock::now();
        for (unsigned i = 0;; ++i) {
            if (generation_.load(std::memory_order_acquire) != seen || stop_.load(std::memory_order_relaxed)) break;
            if (i < 8192)
                cpuRelax();
            else
                std::this_thread::yield();
            if ((i & 255) == 255 && std::chrono::steady_clock::now() - spinStart > kSpinTime) {
                sleepers_.fetch_add(1);
                {
                    std::unique_lock<std::mutex> lock(sleepMutex_);
                    wake_.wait(lock, [&] { return stop_.load() || generation_.load() != seen; });
                }
                sleepers_.fetch_sub(1);
                break;
            }
        }
        if (stop_.load()) return;
        seen = generation_.load(std::memory_order_acquire);
        const uint32_t ran = runPieces(seen, index);
        // Published once the claims have run dry, so the pieces' writes are visible to the join.
        if (ran) done_[index].tagAndCount.store(static_cast<uint64_t>(seen) << 32 | ran, std::memory_order_release);
        for (size_t step = 0; generation_.load(std::memory_order_relaxed) == seen && readAheadChunk(seen, index, step);) {
        }
    }
}

void ThreadPool::parallelFor(size_t n, Job fn, size_t pieces, Split split, const ReadAhead* readAhead) {
    if (n == 0) return;
    if (tInsidePool) {
        fn(0, n, 0);
        return;
    }
    if (background_) {
        waitForForeground();
        runJob(n, fn, pieces, split, readAhead);
        return;
    }
    gForegroundJobs.fetch_add(1, std::memory_order_acq_rel);
    struct Ended {
        ~Ended() {
            gForegroundEnded.store(steadyNanos(), std::memory_order_release);
            gForegroundJobs.fetch_sub(1, std::memory_order_acq_rel);
        }
    } ended;
    runJob(n, fn, pieces, split, readAhead);
}

void ThreadPool::runJob(size_t n, Job fn, size_t pieces, Split split, const ReadAhead* readAhead) {
    if (pieces == 0) pieces = size();
    pieces = std::min(pieces, n);
    const bool owned = split == Split::owned;
    if (owned) pieces = std::min<size_t>(pieces, 0xffff);
    if (pieces <= 1 || workers_.empty() || tInsidePool) {
        fn(0, n, 0);
        return;
    }
    const uint32_t tag = generation_.load(std::memory_order_relaxed) + 1;
    // Closed while the job is written, so no claim succeeds on half-written fields.
    claim_.store((static_cast<uint64_t>(tag) << 32) | kNotReady, std::memory_order_seq_cst);
    job_.store(&fn, std::memory_order_relaxed);
    jobN_.store(n, std::memory_order_relaxed);
    jobPieces_.store(pieces, std::memory_order_relaxed);
    jobOwned_.store(owned, std::memory_order_relaxed);
    // Closed while the ranges are rewritten: tag 0 is never a job's.
    aheadTag_.store(0, std::memory_order_seq_cst);
    const int aheadCount = readAhead ? readAhead->count : 0;
    for (int r = 0; r < aheadCount; ++r) {
        ahead_[r].at.store(static_cast<const uint8_t*>(readAhead->ranges[r].at), std::memory_order_relaxed);
        ahead_[r].bytes.store(readAhead->ranges[r].bytes, std::memory_order_relaxed);
    }
    aheadCount_.store(aheadCount, std::memory_order_relaxed);
    if (aheadCount > 0) aheadTag_.store(tag, std::memory_order_release);
    if (owned) {
        // The shared claim stays closed under this tag: an owned job is claimed by shares only.
        const unsigned threads = size();
        for (unsigned t = 0; t < threads; ++t)
            shares_[t].word.store(static_cast<uint64_t>(tag) << 32 | (pieces * t / threads) << 16 |
                                      (pieces * (t + 1) / threads),
                                  std::memory_order_release);
    } else {
        claim_.store(static_cast<uint64_t>(tag) << 32, std::memory_order_release);
    }
    generation_.store(tag, std::memory_order_seq_cst);
    if (sleepers_.load(std::memory_order_seq_cst) > 0) {
        { std::lock_guard<std::mutex> lock(sleepMutex_); }
        wake_.notify_all();
    }
    tInsidePool = true;
    const size_t mine = runPieces(tag, 0);
    tInsidePool = false;
    // The pieces of workers that have reported; a worker may have been preempted in the middle
    // of its piece on a busy machine, so after a short spin the caller gives its core away.
    const unsigned workers = size();
    size_t aheadStep = 0;
    for (unsigned i = 0;; ++i) {
        size_t finished = mine;
        for (unsigned w = 1; w < workers; ++w) {
            const uint64_t d = done_[w].tagAndCount.load(std::memory_order_acquire);
            if ((d >> 32) == tag) finished += d & 0xffffffffu;
        }
        if (finished == pieces) break;
        if (readAheadChunk(tag, 0, aheadStep)) continue;
        if (i < 4096)
            cpuRelax();
        else
            std::this_thread::yield();
    }
}

} // namespace talvora::asr
