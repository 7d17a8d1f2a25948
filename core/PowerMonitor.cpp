/*
 * Follows whether the machine runs on mains or battery. startMonitoring makes the serial worker
 * queue, and the reader if none was given. It then starts a read, asks the reader for change
 * notices and sets a repeating heartbeat, and each of these calls update. update keeps at most one
 * read running on the worker, and lifetime_ carries the result back to the main thread, where
 * publish stores it and emits the signals.
 */
#include "core/PowerMonitor.h"
#include "platform/Platform.h"

#include "base/Clock.h"
#include "base/SerialExecutor.h"
#include "core/AppLogger.h"

namespace talvora {

PowerMonitor::PowerMonitor(std::unique_ptr<PowerSourceReader> reader, Clock* clock, QObject* parent)
    : QObject(parent), reader_(std::move(reader)), clock_(clock ? *clock : Clock::system()) {}

PowerMonitor::~PowerMonitor() {
    readQueue_.reset(); // a read in progress ends before the reader goes
}

// When update calls this it runs on the worker. With no reader, before startMonitoring or when the
// platform gives none, the source reads as unknown.
PowerSource PowerMonitor::currentPowerSource() { return reader_ ? reader_->read() : PowerSource::unknown; }

void PowerMonitor::update() {
    // reading_ and readAgain_ are only touched on the main thread. Any number of requests made
    // during one read collapse into a single extra read, so three triggers give one more read, not
    // three.
    if (reading_) {
        readAgain_ = true;
        return;
    }
    reading_ = true;
    readQueue_->post([this] {
        const PowerSource s = currentPowerSource();
        lifetime_.postToMain([this, s] {
            reading_ = false;
            publish(s);
            if (readAgain_) {
                readAgain_ = false;
                update();
            }
        });
    });
}

void PowerMonitor::publish(PowerSource s) {
    const bool first = !hasRead_;
    hasRead_ = true;
    const bool changed = s != powerSource_;
    powerSource_ = s;
    if (first) logInfo(std::string("PowerMonitor: started, source=") + powerSourceName(powerSource_));
    if (changed) emit powerSourceChanged(s);
    emit powerSourceRead(s);
}

void PowerMonitor::startMonitoring() {
    if (started_) return;
    started_ = true;
    readQueue_ = std::make_unique<SerialExecutor>("power-source");
    // The reader is made on the main thread, so its change notices arrive there; making it asks
    // nothing of the system bus.
    if (!reader_) reader_ = platform().powerSourceReader();
    update();
    // watch receives update wrapped in lifetime_.guard. When there is no reader, or watch returns
    // false, the only effect is the log line, because the heartbeat below is set either way.
    if (!reader_ || !reader_->watch(lifetime_.guard([this] { update(); })))
        logInfo("PowerMonitor: no change notifications, re-reading every 30 s");
    heartbeat_ = clock_.repeating(heartbeatSeconds, [this] { update(); });
}

} // namespace talvora
