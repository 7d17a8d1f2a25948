#pragma once
// A CPU as loaded as a user's can be, for one process: the process is pinned to one core on which
// busy programs of normal priority run, and the threads that do its heavy work (those whose name
// starts with one of the given prefixes) are put under SCHED_IDLE, so what runs on them (a
// recognition, a model load) gets a few thousandths of the core and takes many times as long. Its
// other threads, the main thread (tid == pid) among them, keep a normal share of the core: what
// needs moments of CPU (the event loop, the sound server's thread, the log) goes on as usual.
// Linux schedules each thread on its own, so that is what a heavily loaded machine does to work
// that needs whole seconds of CPU.
//
// Threads the process starts later are put under it too (a watcher looks every few milliseconds);
// a thread takes the name of the one that started it. It ends with this object: the busy programs
// are stopped. The process keeps the pinning and the policies it was given; they end with it.

#include <atomic>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace talvora::test {

class LoadedCpu {
public:
    // `competitors` busy programs beside the process on one core it may run on; the threads named
    // with one of `starvedPrefixes` get almost nothing of it.
    LoadedCpu(pid_t pid, std::vector<std::string> starvedPrefixes, int competitors = 3);
    ~LoadedCpu();

    LoadedCpu(const LoadedCpu&) = delete;
    LoadedCpu& operator=(const LoadedCpu&) = delete;

    // Whether the core is loaded and the process's threads were put on it.
    bool ok() const { return ok_; }
    int core() const { return core_; }
    // Threads of the process under SCHED_IDLE so far.
    int threadsStarved() const { return starvedCount_.load(); }

private:
    // Pins every thread of the process and starves those the prefixes name; false when the process
    // is gone or refused.
    bool starveThreads();
    bool starved(pid_t tid) const;

    pid_t pid_;
    std::vector<std::string> prefixes_;
    int core_ = -1;
    bool ok_ = false;
    std::vector<pid_t> busy_;
    std::vector<pid_t> pinned_, starved_;
    std::atomic<int> starvedCount_{0};
    std::atomic<bool> stop_{false};
    std::thread watcher_;
};

} // namespace talvora::test
