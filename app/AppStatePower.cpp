// The power policy: whether background listening may run now, from the power source, the idle
// time-out in force (the scene's, else the source's) and the time of the last transcript; the idle
// timer and the 30 s heartbeat that corrects drift. While suspended, capture runs only for a hold
// (the capture control works that out).

#include "app/AppState.h"
#include "app/AppStateImpl.h"

#include "base/MainThread.h"

#include "base/Clock.h"
#include "core/AppLogger.h"
#include "core/PowerMonitor.h"
#include "speech/AudioCaptureManager.h"

#include <QDateTime>
#include <QTimeZone>

#include <cmath>

namespace talvora {

namespace {

std::string minutesText(double t) {
    if (std::isinf(t)) return t > 0 ? "inf" : "-inf";
    std::string s = shortestDecimal(t);
    if (s.find('.') == std::string::npos && s.find('e') == std::string::npos) s += ".0";
    return s;
}

} // namespace

void AppState::setupPowerMonitoring() {
    // The source is read off the main thread: the policy first runs when that read is in, and a
    // change counts from then on.
    awaitingPowerSource_ = true;
    powerMonitor_->startMonitoring();
    impl_->connections.push_back(connect(powerMonitor_.get(), &PowerMonitor::powerSourceChanged, this, [this] {
        if (!lifetime_.hasEnded() && enabled_ && !awaitingPowerSource_) applyPowerPolicy();
    }));
    impl_->connections.push_back(connect(powerMonitor_.get(), &PowerMonitor::powerSourceRead, this, [this] {
        if (lifetime_.hasEnded() || !awaitingPowerSource_) return;
        awaitingPowerSource_ = false;
        applyPowerPolicy();
    }));
    powerHeartbeat_ = clock_.repeating(powerHeartbeatSeconds, lifetime_.guard([this] {
        if (enabled_) enforcePowerPolicy();
    }));
}

double AppState::idleTimeoutInForce() const {
    if (auto t = activeScene().idleTimeoutMinutes) return *t;
    if (powerMonitor_->powerSource() == PowerSource::battery) return batteryTimeoutMinutes_;
    return acTimeoutMinutes_;
}

bool AppState::policyWantsRunning() const {
    const double t = idleTimeoutInForce();
    if (std::isinf(t)) return true;
    if (t == 0 || !lastTranscriptionTime_) return false;
    return clock_.wallTime() - *lastTranscriptionTime_ < t * 60.0;
}

void AppState::applyPowerPolicy() {
    if (!enabled_ || shutDown_) return;
    if (awaitingPowerSource_) return; // the first read applies it
    const double t = idleTimeoutInForce();
    std::string lastTx = "nil";
    if (lastTranscriptionTime_) {
        lastTx = QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(*lastTranscriptionTime_ * 1000), QTimeZone::utc())
                     .toString("yyyy-MM-dd HH:mm:ss +0000")
                     .toStdString();
    }
    logInfo(std::string("applyPowerPolicy: source=") + powerSourceName(powerMonitor_->powerSource()) +
            " timeout=" + minutesText(t) + " suspended=" + boolText(backgroundSuspended_) + " lastTx=" + lastTx);
    if (std::isinf(t)) {
        resumeBackground();
        return;
    }
    if (t == 0 || !lastTranscriptionTime_) {
        suspendBackground();
        return;
    }
    const double elapsed = clock_.wallTime() - *lastTranscriptionTime_;
    if (t * 60.0 <= elapsed) {
        suspendBackground();
        return;
    }
    resumeBackground();
    scheduleIdleTimer(t * 60.0 - elapsed);
}

void AppState::enforcePowerPolicy() {
    const bool run = policyWantsRunning();
    if (run && backgroundSuspended_) {
        logWarn("enforcePowerPolicy: drift detected \u2014 suspended but should be running. Correcting.");
        applyPowerPolicy();
    } else if (!run && !backgroundSuspended_) {
        logWarn("enforcePowerPolicy: drift detected \u2014 bgListeningActive=" + boolText(bgListeningActive_) +
                " but should be suspended. Correcting.");
        applyPowerPolicy();
    } else {
        // A failed capture start is tried again while the policy counts listening as running.
        updateCapture();
    }
}

void AppState::resumeBackground() {
    idleTimer_.reset();
    const bool wasSuspended = backgroundSuspended_;
    publish(backgroundSuspended_, false, &AppState::backgroundSuspendedChanged);
    startAudioCaptureIfReady();
    startBackgroundListen();
    if (wasSuspended)
        logInfo(std::string("Power: background resumed (source=") + powerSourceName(powerMonitor_->powerSource()) +
                ")");
}

void AppState::suspendBackground() {
    idleTimer_.reset();
    if (backgroundSuspended_) return;
    publish(backgroundSuspended_, true, &AppState::backgroundSuspendedChanged);
    stopBackgroundListen();
    updateCapture(); // a hold that records keeps it
    logInfo(std::string("Power: background suspended (source=") + powerSourceName(powerMonitor_->powerSource()) + ")");
}

void AppState::scheduleIdleTimer(double remainingSeconds) {
    idleTimer_ = clock_.singleShot(remainingSeconds, lifetime_.guard([this] { applyPowerPolicy(); }));
}

} // namespace talvora
