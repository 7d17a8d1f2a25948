#pragma once
// A small fork-join pool for the engine's kernels: parallelFor splits [0, n) into contiguous
// pieces, runs them on the workers and on the calling thread, and returns when all are done.
// One parallelFor at a time per pool (nested calls run inline on the caller).
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace talvora::asr {

class ThreadPool {
public:
    explicit ThreadPool(unsigned threads = 0);  // 0: one per hardware thread
    ~ThreadPool();
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    unsigned size() const { return static_cast<unsigned>(workers_.size()) + 1; }

    // fn(begin, end, worker) over pieces of [0, n); at most `pieces` pieces (0: size()).
    void parallelFor(size_t n, const std::function<void(size_t, size_t, unsigned)>& fn, size_t pieces = 0);

    // The pool the engine's models share; sized by TALVORA_ASR_THREADS or the hardware.
    static ThreadPool& shared();

private:
    void workerLoop(unsigned index);

    std::vector<std::thread> workers_;
    std::mutex mutex_;
    std::condition_variable wake_, done_;
    const std::function<void(size_t, size_t, unsigned)>* job_ = nullptr;
    size_t jobN_ = 0, jobPieces_ = 0, nextPiece_ = 0;
    // Read without the lock while spinning; written under it.
    std::atomic<size_t> finished_{0};
    std::atomic<unsigned long> generation_{0};
    bool stop_ = false;
    std::mutex callMutex_;
};

}  // namespace talvora::asr
