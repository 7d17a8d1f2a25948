#include "e2e/LoadedCpu.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sched.h>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace talvora::test {

namespace {

// The last core this process may run on (another test's busy programs, if any, pick the same one:
// their load only adds up).
int lastAllowedCore() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return -1;
    for (int cpu = CPU_SETSIZE - 1; cpu >= 0; --cpu)
        if (CPU_ISSET(cpu, &set)) return cpu;
    return -1;
}

bool pin(pid_t tid, int core) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(core, &set);
    return sched_setaffinity(tid, sizeof set, &set) == 0;
}

// A program that wants the core all the time, at normal priority; it ends with the thread that
// started it.
pid_t startBusy(int core) {
    const pid_t parent = getpid();
    const pid_t child = fork();
    if (child != 0) return child;
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(0);
    pin(0, core);
    volatile unsigned long spin = 0;
    for (;;) spin = spin + 1;
}

} // namespace

LoadedCpu::LoadedCpu(pid_t pid, std::vector<std::string> starvedPrefixes, int competitors)
    : pid_(pid), prefixes_(std::move(starvedPrefixes)), core_(lastAllowedCore()) {
    if (core_ < 0 || pid_ <= 0) return;
    for (int i = 0; i < competitors; ++i) {
        const pid_t busy = startBusy(core_);
        if (busy > 0) busy_.push_back(busy);
    }
    if (int(busy_.size()) != competitors || !starveThreads()) return;
    ok_ = true;
    watcher_ = std::thread([this] {
        while (!stop_.load()) {
            if (!starveThreads()) return; // the process has ended
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
}

LoadedCpu::~LoadedCpu() {
    stop_ = true;
    if (watcher_.joinable()) watcher_.join();
    for (pid_t busy : busy_) {
        kill(busy, SIGKILL);
        waitpid(busy, nullptr, 0);
    }
}

bool LoadedCpu::starved(pid_t tid) const {
    std::ifstream comm(fs::path("/proc") / std::to_string(pid_) / "task" / std::to_string(tid) / "comm");
    std::string name;
    std::getline(comm, name);
    return std::any_of(prefixes_.begin(), prefixes_.end(),
                       [&](const std::string& prefix) { return name.rfind(prefix, 0) == 0; });
}

bool LoadedCpu::starveThreads() {
    std::error_code ec;
    fs::directory_iterator tasks(fs::path("/proc") / std::to_string(pid_) / "task", ec);
    if (ec) return false;
    auto known = [](const std::vector<pid_t>& tids, pid_t tid) {
        return std::find(tids.begin(), tids.end(), tid) != tids.end();
    };
    for (const auto& entry : tasks) {
        const pid_t tid = pid_t(std::stol(entry.path().filename().string()));
        // A thread that ended meanwhile is simply gone; any other refusal fails the load.
        if (!known(pinned_, tid)) {
            if (!pin(tid, core_)) {
                if (errno == ESRCH) continue;
                return false;
            }
            pinned_.push_back(tid);
        }
        // Looked at again each time until starved: a new thread may name itself after its start.
        if (tid == pid_ || known(starved_, tid) || !starved(tid)) continue;
        sched_param none{};
        if (sched_setscheduler(tid, SCHED_IDLE, &none) != 0) {
            if (errno == ESRCH) continue;
            return false;
        }
        starved_.push_back(tid);
        ++starvedCount_;
    }
    return true;
}

} // namespace talvora::test
