/*
 * Measures this process's CPU share and resident memory from its /proc folder. Each refresh runs
 * Sampler::sample on a detached thread, reading stat and status, and posts the result to the main
 * thread. There, publish stores each figure and emits its change signal only when the value moved.
 * startPolling takes one sample at once and then repeats on the clock's timer every
 * pollIntervalSeconds. The one Sampler is held by shared_ptr, so a thread still running keeps it
 * alive and its previous-sample state carries from one poll to the next.
 */
#include "core/ResourceMonitor.h"

#include "base/Clock.h"
#include "base/MainThread.h"

#include <QMetaObject>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <unistd.h>
#include <vector>

namespace talvora {

namespace {

// Succeeds only if strtod consumes the whole text and every character is a digit, dot, sign or
// exponent letter. So "1e3" gives 1000, while " 5", "12kB", "inf", "nan" and hex forms are
// rejected.
bool parsePlainNumber(const std::string& s, double& out) {
    if (s.empty()) return false;
    char* end = nullptr;
    out = std::strtod(s.c_str(), &end);
    return end == s.c_str() + s.size() && s.find_first_not_of("0123456789.+-eE") == std::string::npos;
}

double monotonicSeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

} // namespace

// With no clock the system clock is used; clock_ is a reference, so a clock that is passed in must
// outlive the monitor.
ResourceMonitor::ResourceMonitor(Clock* clock, QObject* parent, const std::string& procDir)
    : QObject(parent), clock_(clock ? *clock : Clock::system()), sampler_(std::make_shared<Sampler>(Sampler{procDir})) {}

ResourceMonitor::~ResourceMonitor() = default;

// Splits on white space and uses the first two numbers; for example "12.5 204800" gives (12.5,
// 200.0), with KiB divided by 1024 to give MiB.
std::optional<std::pair<double, double>> ResourceMonitor::parseStatsLine(const std::string& text) {
    std::istringstream in(text);
    std::vector<std::string> pieces;
    std::string piece;
    while (in >> piece) pieces.push_back(piece);
    if (pieces.size() < 2) return std::nullopt;
    double cpu = 0, kib = 0;
    if (!parsePlainNumber(pieces[0], cpu) || !parsePlainNumber(pieces[1], kib)) return std::nullopt;
    return std::make_pair(cpu, kib / 1024.0);
}

std::optional<std::pair<double, double>> ResourceMonitor::Sampler::sample() {
    // CPU: utime + stime (fields 14 and 15 of stat, after the parenthesised name), in clock ticks.
    std::ifstream statFile(procDir + "/stat");
    std::string stat((std::istreambuf_iterator<char>(statFile)), std::istreambuf_iterator<char>());
    // The command name in parentheses may itself hold spaces or ")", so parsing starts after the
    // last ")".
    const auto close = stat.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream fields(stat.substr(close + 1));
    std::string f;
    std::vector<std::string> rest;
    while (fields >> f) rest.push_back(f);
    // rest[0] is field 3 (state); utime is field 14, stime field 15.
    if (rest.size() < 13) return std::nullopt;
    double utime = 0, stime = 0;
    // rest[0] is field 3, so field n sits at rest[n-3]: utime (14) is rest[11] and stime (15) is
    // rest[12].
    if (!parsePlainNumber(rest[11], utime) || !parsePlainNumber(rest[12], stime)) return std::nullopt;
    const long ticks = sysconf(_SC_CLK_TCK);
    if (ticks <= 0) return std::nullopt;
    const double cpuSeconds = (utime + stime) / static_cast<double>(ticks);

    // Memory: VmRSS in kB from status.
    std::ifstream statusFile(procDir + "/status");
    std::string line;
    double rssKiB = -1;
    while (std::getline(statusFile, line)) {
        // Matches only at the start of the line; for "VmRSS:   204800 kB" the stream skips the
        // spaces and reads 204800.
        if (line.rfind("VmRSS:", 0) == 0) {
            std::istringstream v(line.substr(6));
            v >> rssKiB;
            break;
        }
    }
    // rssKiB stays at -1 when the line is missing or unreadable, so the whole sample fails.
    if (rssKiB < 0) return std::nullopt;

    const double wall = monotonicSeconds();
    double percent = 0;
    // For example, CPU time going from 10.0 s to 10.5 s over 5 s of wall time gives 10 %. A value
    // above 100 is possible when several cores are busy.
    if (lastCpuSeconds >= 0 && wall > lastWallSeconds) {
        percent = (cpuSeconds - lastCpuSeconds) / (wall - lastWallSeconds) * 100.0;
    } else {
        // First sample: the average since the process started (field 22, in ticks since boot).
        double startTicks = 0, uptime = 0;
        std::ifstream up("/proc/uptime");
        // Field 22 is rest[19]. With uptime 1000 s, 90000 start ticks and 100 ticks per second,
        // the process started at 900 s, so age is 100 s, and 5 s of CPU gives 5 %.
        if (rest.size() > 19 && parsePlainNumber(rest[19], startTicks) && (up >> uptime)) {
            const double age = uptime - startTicks / static_cast<double>(ticks);
            if (age > 0) percent = cpuSeconds / age * 100.0;
        }
    }
    // Clamps a negative result, such as one from a falling CPU count, to zero.
    if (percent < 0) percent = 0;
    // The state is updated only on a successful sample; a failed one leaves the previous baseline
    // in place.
    lastCpuSeconds = cpuSeconds;
    lastWallSeconds = wall;
    return std::make_pair(percent, rssKiB / 1024.0);
}

void ResourceMonitor::startPolling() {
    // The old timer is dropped before the new one is made, so calling startPolling twice leaves a
    // single repeating timer.
    timer_.reset();
    timer_ = clock_.repeating(pollIntervalSeconds, lifetime_.guard([this] { refresh(); }));
    refresh();
}

void ResourceMonitor::stopPolling() { timer_.reset(); }

void ResourceMonitor::refresh() {
    std::shared_ptr<Sampler> sampler = sampler_;
    auto publishOnMain = lifetime_.guard([this](double cpu, double memoryMB) { publish(cpu, memoryMB); });
    std::thread([sampler, publishOnMain] {
        // This is one static mutex shared by every thread that refresh starts, so all samplers'
        // samples run one at a time.
        static std::mutex samplerMutex; // samples of one sampler do not interleave
        std::optional<std::pair<double, double>> stats;
        {
            std::lock_guard<std::mutex> lock(samplerMutex);
            stats = sampler->sample();
        }
        if (!stats) return;
        // A failed sample posts nothing; a successful one hands both figures to the main thread,
        // where publish runs through the guarded callback.
        postToMain([publishOnMain, stats] { publishOnMain(stats->first, stats->second); });
    }).detach();
}

void ResourceMonitor::publish(double cpu, double memoryMB) {
    // Exact comparison is used, so any change, however small, is announced.
    if (cpu != appCPU_) {
        appCPU_ = cpu;
        emit appCPUChanged(cpu);
    }
    if (memoryMB != appMemoryMB_) {
        appMemoryMB_ = memoryMB;
        emit appMemoryMBChanged(memoryMB);
    }
}

} // namespace talvora
