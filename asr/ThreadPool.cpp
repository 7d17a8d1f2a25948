#include "asr/ThreadPool.h"

#include <algorithm>
#include <cstdlib>
#include <string>

namespace talvora::asr {

namespace {
thread_local bool tInsidePool = false;

// Kernels follow each other within microseconds while a token is decoded: a short spin before
// sleeping saves a futex wake-up per kernel.
constexpr int kSpinRounds = 1000;

inline void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}
}

ThreadPool::ThreadPool(unsigned threads) {
    if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
    for (unsigned i = 1; i < threads; ++i) workers_.emplace_back([this, i] { workerLoop(i); });
}

ThreadPool::~ThreadPool() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    for (auto& w : workers_) w.join();
}

ThreadPool& ThreadPool::shared() {
    static ThreadPool pool([] {
        if (const char* env = std::getenv("TALVORA_ASR_THREADS")) {
            int v = std::atoi(env);
            if (v > 0 && v <= 1024) return static_cast<unsigned>(v);
        }
        return 0u;
    }());
    return pool;
}

void ThreadPool::workerLoop(unsigned index) {
    unsigned long seen = 0;
    tInsidePool = true;
    for (;;) {
        for (int i = 0; i < kSpinRounds && generation_.load(std::memory_order_acquire) == seen; ++i) cpuRelax();
        std::unique_lock<std::mutex> lock(mutex_);
        wake_.wait(lock, [&] { return stop_ || generation_.load() != seen; });
        if (stop_) return;
        seen = generation_;
        while (nextPiece_ < jobPieces_) {
            size_t piece = nextPiece_++;
            auto* job = job_;
            size_t n = jobN_, pieces = jobPieces_;
            lock.unlock();
            (*job)(n * piece / pieces, n * (piece + 1) / pieces, index);
            lock.lock();
            if (++finished_ == pieces) done_.notify_all();
        }
    }
}

void ThreadPool::parallelFor(size_t n, const std::function<void(size_t, size_t, unsigned)>& fn, size_t pieces) {
    if (n == 0) return;
    if (pieces == 0) pieces = size();
    pieces = std::min(pieces, n);
    if (pieces <= 1 || workers_.empty() || tInsidePool) {
        fn(0, n, 0);
        return;
    }
    std::lock_guard<std::mutex> call(callMutex_);
    std::unique_lock<std::mutex> lock(mutex_);
    job_ = &fn;
    jobN_ = n;
    jobPieces_ = pieces;
    nextPiece_ = 0;
    finished_ = 0;
    ++generation_;
    wake_.notify_all();
    tInsidePool = true;
    while (nextPiece_ < jobPieces_) {
        size_t piece = nextPiece_++;
        lock.unlock();
        fn(n * piece / pieces, n * (piece + 1) / pieces, 0);
        lock.lock();
        ++finished_;
    }
    tInsidePool = false;
    if (finished_.load() != jobPieces_) {
        lock.unlock();
        for (int i = 0; i < kSpinRounds && finished_.load(std::memory_order_acquire) != pieces; ++i) cpuRelax();
        lock.lock();
        done_.wait(lock, [&] { return finished_.load() == jobPieces_; });
    }
    job_ = nullptr;
}

}  // namespace talvora::asr
