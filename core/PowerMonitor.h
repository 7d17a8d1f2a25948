#pragma once
// Mains or battery, for the power policy: read at start, re-read on every change the system reports
// and on a 30 s heartbeat (the kernel's power_supply files send no change notifications).

#include "platform/PowerSourceReader.h"

#include <QObject>

#include <memory>

namespace talvora {

class Clock;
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

    // Reads the source at once and follows it from then on. Main thread; a second call does nothing.
    void startMonitoring();
    PowerSource powerSource() const { return powerSource_; }
    int powerSourceValue() const { return static_cast<int>(powerSource_); }
    // Reads the present source without side effects.
    PowerSource currentPowerSource();

signals:
    // Only when the value changes.
    void powerSourceChanged(talvora::PowerSource source);
    // After every read, changed or not.
    void powerSourceRead(talvora::PowerSource source);

private:
    void update();

    std::unique_ptr<PowerSourceReader> reader_;
    Clock& clock_;
    std::unique_ptr<Timer> heartbeat_;
    bool started_ = false;
    PowerSource powerSource_ = PowerSource::unknown;
};

} // namespace talvora
