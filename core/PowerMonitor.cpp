#include "core/PowerMonitor.h"
#include "platform/Platform.h"

#include "base/Clock.h"
#include "core/AppLogger.h"

namespace talvora {

PowerMonitor::PowerMonitor(std::unique_ptr<PowerSourceReader> reader, Clock* clock, QObject* parent)
    : QObject(parent), reader_(std::move(reader)), clock_(clock ? *clock : Clock::system()) {}

PowerMonitor::~PowerMonitor() = default;

PowerSource PowerMonitor::currentPowerSource() {
    if (!reader_) reader_ = platform().powerSourceReader();
    return reader_ ? reader_->read() : PowerSource::unknown;
}

void PowerMonitor::update() {
    const PowerSource s = currentPowerSource();
    const bool changed = s != powerSource_;
    powerSource_ = s;
    if (changed) emit powerSourceChanged(s);
    emit powerSourceRead(s);
}

void PowerMonitor::startMonitoring() {
    if (started_) return;
    started_ = true;
    update();
    if (!reader_->watch([this] { update(); })) logInfo("PowerMonitor: no change notifications, re-reading every 30 s");
    heartbeat_ = clock_.repeating(heartbeatSeconds, [this] { update(); });
    logInfo(std::string("PowerMonitor: started, source=") + powerSourceName(powerSource_));
}

} // namespace talvora
