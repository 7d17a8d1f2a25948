#pragma once
// When the setup window opens by itself: the tests of the tray label and of the menu-bar window,
// and the once-per-problem opener both of them carry (each with its own delay and flag).

#include "core/PermissionManager.h"
#include "core/ValueTypes.h"

#include <functional>
#include <map>
#include <memory>
#include <string>

namespace talvora {
class AppState;
class Clock;
class Timer;
} // namespace talvora

namespace talvora::ui {

// Any of the three statuses other than granted (tested microphone, input monitoring, accessibility).
bool hasMissingRequiredPermissions(PermissionStatus microphone, PermissionStatus inputMonitoring,
                                   PermissionStatus accessibility);
bool hasMissingRequiredPermissions(const PermissionManager& permissions);
// The engine failed: state error, or a status message that begins with "failed" or "error" in any case.
bool hasRuntimeFailure(EngineState state, const std::string& statusMessage);
// Some entry of the model cache map is true (an empty map counts as none cached).
bool anyModelCached(const std::map<std::string, bool>& modelLocalCache);

struct SetupInputs {
    bool hasCompletedOnboarding = false;
    PermissionStatus microphone = PermissionStatus::notDetermined;
    PermissionStatus inputMonitoring = PermissionStatus::notDetermined;
    PermissionStatus accessibility = PermissionStatus::notDetermined;
    EngineState engineState = EngineState::idle;
    std::string statusMessage;
    std::map<std::string, bool> modelLocalCache;
};

// The controller's and the permission manager's state as both tests read it.
SetupInputs setupInputs(const AppState& app, const PermissionManager& permissions);

// The tray label's test: setup not completed, a permission missing, no model cached, or a failure.
bool labelShouldOpenSetup(const SetupInputs& in);
// The menu-bar window's test: the same without the setup-completed flag.
bool windowShouldOpenSetup(const SetupInputs& in);

// Opens the setup window `delaySeconds` after a test first finds a problem, once until a test finds
// none. The delayed opening does not test again.
class SetupOpener {
public:
    SetupOpener(Clock& clock, double delaySeconds, std::function<void()> open);
    ~SetupOpener();
    void evaluate(bool problem);
    bool presentedForCurrentIssue() const { return presented_; }

private:
    Clock& clock_;
    double delay_;
    std::function<void()> open_;
    bool presented_ = false;
    std::unique_ptr<Timer> timer_;
};

} // namespace talvora::ui
