#pragma once
// The application's own CPU and memory use, for the diagnostics window: sampled at once and every
// 5 s in the background, published on the main thread when a figure changed.

#include "base/Lifetime.h"

#include <QObject>

#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace talvora {

class Clock;
class Timer;

class ResourceMonitor : public QObject {
    Q_OBJECT
    Q_PROPERTY(double appCPU READ appCPU NOTIFY appCPUChanged)
    Q_PROPERTY(double appMemoryMB READ appMemoryMB NOTIFY appMemoryMBChanged)

public:
    static constexpr double pollIntervalSeconds = 5.0;

    // Samples the process whose /proc folder is given (this process unless a test says otherwise).
    explicit ResourceMonitor(Clock* clock = nullptr, QObject* parent = nullptr,
                             const std::string& procDir = "/proc/self");
    ~ResourceMonitor() override;

    void startPolling();
    void stopPolling();
    bool isPolling() const { return timer_ != nullptr; }

    double appCPU() const { return appCPU_; }
    double appMemoryMB() const { return appMemoryMB_; }

    // Takes one sample in the background and publishes it (internal; tests call it).
    void refresh();

    // CPU percent (100 = one busy core) over the time since the previous sample of the same
    // sampler, and resident memory in MiB, from the given /proc/<pid> folder. Nothing on failure.
    struct Sampler {
        std::string procDir = "/proc/self";
        double lastCpuSeconds = -1;
        double lastWallSeconds = 0;
        std::optional<std::pair<double, double>> sample();
    };

    // The two-column form a process-status tool prints ("%cpu rss" in KiB): (percent, MiB).
    static std::optional<std::pair<double, double>> parseStatsLine(const std::string& text);

signals:
    // A sample announces each figure that differs from the one before; an unchanged one is not
    // announced, so the controller's listeners hear of the figures only when there is news.
    void appCPUChanged(double);
    void appMemoryMBChanged(double);

private:
    void publish(double cpu, double memoryMB);

    Clock& clock_;
    std::unique_ptr<Timer> timer_;
    std::shared_ptr<Sampler> sampler_;
    Lifetime lifetime_;
    double appCPU_ = 0;
    double appMemoryMB_ = 0;
};

} // namespace talvora
