/*
 * Decides when the setup window opens by itself. setupInputs gathers the onboarding preference,
 * the three permission statuses and the engine's state, message and model cache into one
 * SetupInputs. The window's test ORs the permission, model-cache and runtime-failure tests, and
 * the label's test adds the onboarding flag in front. SetupOpener::evaluate takes a test's verdict
 * and schedules the open callback once for each unbroken run of problem verdicts.
 */
#include "ui/menubar/SetupOpener.h"

#include "app/AppState.h"
#include "base/Clock.h"
#include "base/Utf8Text.h"
#include "core/PreferenceKeys.h"
#include "core/PreferencesManager.h"

namespace talvora::ui {

bool hasMissingRequiredPermissions(PermissionStatus microphone, PermissionStatus inputMonitoring,
                                   PermissionStatus accessibility) {
    return microphone != PermissionStatus::granted || inputMonitoring != PermissionStatus::granted ||
           accessibility != PermissionStatus::granted;
}

bool hasMissingRequiredPermissions(const PermissionManager& p) {
    return hasMissingRequiredPermissions(p.microphoneStatus(), p.inputMonitoringStatus(), p.accessibilityStatus());
}

bool hasRuntimeFailure(EngineState state, const std::string& statusMessage) {
    if (state == EngineState::error) return true;
    // Lowered first so the prefix test ignores case: "Error: no device" becomes "error: no device"
    // and counts, while "Load failed" does not, because the word is not at the start.
    const std::string lower = text::lowered(statusMessage);
    // rfind with position 0 can only match at index 0, so each call is a prefix test.
    return lower.rfind("failed", 0) == 0 || lower.rfind("error", 0) == 0;
}

bool anyModelCached(const std::map<std::string, bool>& cache) {
    for (const auto& [key, cached] : cache)
        if (cached) return true;
    return false;
}

bool windowShouldOpenSetup(const SetupInputs& in) {
    return hasMissingRequiredPermissions(in.microphone, in.inputMonitoring, in.accessibility) ||
           !anyModelCached(in.modelLocalCache) || hasRuntimeFailure(in.engineState, in.statusMessage);
}

SetupInputs setupInputs(const AppState& app, const PermissionManager& permissions) {
    SetupInputs in;
    // A preference that was never written reads as onboarding not completed.
    in.hasCompletedOnboarding = app.prefs().boolean(prefName(PrefKey::hasCompletedOnboarding)).value_or(false);
    in.microphone = permissions.microphoneStatus();
    in.inputMonitoring = permissions.inputMonitoringStatus();
    in.accessibility = permissions.accessibilityStatus();
    in.engineState = app.engineState();
    in.statusMessage = app.statusMessage();
    in.modelLocalCache = app.modelLocalCache();
    return in;
}

bool labelShouldOpenSetup(const SetupInputs& in) { return !in.hasCompletedOnboarding || windowShouldOpenSetup(in); }

SetupOpener::SetupOpener(Clock& clock, double delaySeconds, std::function<void()> open)
    : clock_(clock), delay_(delaySeconds), open_(std::move(open)) {}

SetupOpener::~SetupOpener() = default;

void SetupOpener::evaluate(bool problem) {
    // A verdict of no problem re-arms the opener, so the next problem schedules a new opening.
    if (!problem) {
        presented_ = false;
        return;
    }
    // Repeated problem verdicts, even ones that arrive before the timer fires, schedule nothing
    // more.
    if (presented_) return;
    presented_ = true;
    // The delayed call does not look at the inputs again; an empty callback makes the timer fire
    // with no effect.
    timer_ = clock_.singleShot(delay_, [this] {
        if (open_) open_();
    });
}

} // namespace talvora::ui
