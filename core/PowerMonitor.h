#pragma once
// Mains or battery, for the power policy: read at start, re-read on every change the system reports
// and on a 30 s heartbeat (the kernel's power_supply files send no change notifications). Every read
// (a call to UPower on the system bus may wait) runs on a worker thread; the source is published
// on the main thread.

#include "base/Lifetime.h"
#include "platform/PowerSourceReader.h"

#include <QObject>

#include <memory>

namespace talvora {

class Clock;
class SerialExecutor;
class Timer;

class PowerMonitor : public QObject {
    Q_OBJECT
    Q_PROPERTY(int powerSource READ powerSourceValue NOTIFY powerSourceChanged)

public:
    using PowerSource = talvora::PowerSource;
    static constexpr double heartbeatSeconds = 30.0;

    // reader defaults to UPower, else sysfs; made at startMonitoring when not given.
    explicit PowerMonitor(std::unique_ptr<PowerSourceReader> reader = nullptr, Clock* clock = nullptr,
                          QObject* parent = nullptr);
    ~PowerMonitor() override;

    // Starts the first read and follows the source from then on; the source stays unknown until
    // that read is published (powerSourceRead). Main thread; a second call does nothing.
    void startMonitoring();
    PowerSource powerSource() const { return powerSource_; }
    int powerSourceValue() const { return static_cast<int>(powerSource_); }
    // True once the first read has been published.
    bool hasRead() const { return hasRead_; }
    // Reads the present source without side effects, on the calling thread (it may wait).
    PowerSource currentPowerSource();

signals:
    // Only when the value changes.
    void powerSourceChanged(talvora::PowerSource source);
    // After every read, changed or not.
    void powerSourceRead(talvora::PowerSource source);

private:
    // Starts a read on the worker; one asked for while one runs is folded into one more after it.
    void update();
    void publish(PowerSource s);

    std::unique_ptr<PowerSourceReader> reader_;
    Clock& clock_;
    std::unique_ptr<Timer> heartbeat_;
    bool started_ = false;
    bool hasRead_ = false;
    bool reading_ = false;
    bool readAgain_ = false;
    PowerSource powerSource_ = PowerSource::unknown;
    Lifetime lifetime_;
    std::unique_ptr<SerialExecutor> readQueue_; // last: stopped first
};

} // namespace talvora
