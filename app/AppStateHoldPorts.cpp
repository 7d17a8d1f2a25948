// The hold road made over the controller's ports, the hotkey wiring that feeds the road, and what
// the windows read of it.

#include "app/AppStateHoldPorts.h"
#include "app/AppState.h"
#include "app/AppStateImpl.h"
#include "app/CaptureControl.h"
#include "app/HoldRoad.h"
#include "app/KeptRecognition.h"

#include "base/Clock.h"
#include "core/AppLogger.h"
#include "core/HistoryManager.h"
#include "core/LocalHistoryStore.h"
#include "core/PermissionManager.h"
#include "core/PreferencesManager.h"
#include "output/hotkey/HotkeyManager.h"
#include "speech/ASREngine.h"
#include "speech/AudioCaptureManager.h"
#include "speech/StreamingASRCoordinator.h"

namespace talvora {

void AppState::makeHoldRoad() {
    holdPorts_ = std::make_unique<HoldPorts>(*this);
    holdRoad_ = std::make_unique<HoldRoad>(
        HoldRoad::Ports{*holdPorts_, *holdPorts_, *holdPorts_, *holdPorts_, *holdPorts_}, overlay_, clock_);
}

void AppState::setupHotkey() {
    hotkeyManager_ = services_.makeHotkeyManager();
    if (!hotkeyManager_) return;
    hotkeyManager_->setHoldKeys(holdKeys_);
    hotkeyManager_->setHeld(false);
    hotkeyManager_->onHoldStart = lifetime_.guard([this] { holdKeyDown(); });
    hotkeyManager_->onHoldStop = lifetime_.guard([this] { holdKeyUp(); });
    hotkeyManager_->onEscPressedDuringHold = lifetime_.guard([this] { escPressedDuringHold(); });
    hotkeyManager_->onChordDuringHold = lifetime_.guard([this] { holdKeyChorded(); });
    // The key watch is missing when the display has no XInput2 2.2 (what input monitoring means here).
    hotkeyManager_->onPermissionDenied = lifetime_.guard([this] {
        const std::string why = sessionWhyNot(PushEnvironmentReadiness::inputMonitoringMissing);
        showNotification("Key Monitoring Unavailable",
                         why.empty() ? "The hold key cannot be watched: this display offers no XInput 2.2. "
                                       "Start Talvora in an X11 session."
                                     : why,
                         true);
    });
    hotkeyManager_->start();
}

std::string AppState::sessionWhyNot(PushEnvironmentReadiness r) const {
    // In a Wayland session the session's own back ends say what is missing and what to do.
    if (!permissions_.sessionBackends().waylandSession) return {};
    const PermissionType type = r == PushEnvironmentReadiness::accessibilityMissing ? PermissionType::accessibility
                                                                                     : PermissionType::inputMonitoring;
    return permissions_.whyNotServed(type);
}

std::string AppState::holdKeyLayoutNote() const {
    if (!hotkeyManager_ || !hotkeyManager_->holdKeyTypesCharacters()) return {};
    return holdKeysDisplayText() +
           " types characters on this keyboard layout (AltGr). A hold shows once the key is held alone for a "
           "moment, and the microphone opens only then unless it is already listening.";
}

void AppState::holdKeyDown() {
    // The desktop may have bound another key since, or this hold may end at the next press.
    updateOverlayHint();
    holdRoad_->keyDown();
}
void AppState::holdKeyUp() { holdRoad_->keyUp(); }
void AppState::escPressedDuringHold() { holdRoad_->escPressed(); }
void AppState::holdKeyChorded() { holdRoad_->chorded(); }
std::optional<FrontApplication> AppState::resolveTarget() const { return holdRoad_->resolveTarget(); }

std::optional<pid_t> AppState::resolveTargetPID() const {
    auto target = resolveTarget();
    return target ? std::optional<pid_t>(target->pid) : std::nullopt;
}

PushEnvironmentReadiness AppState::pushEnvironmentReadiness() const {
    if (permissions_.microphoneStatus() != PermissionStatus::granted)
        return PushEnvironmentReadiness::microphoneMissing;
    if (permissions_.inputMonitoringStatus() != PermissionStatus::granted)
        return PushEnvironmentReadiness::inputMonitoringMissing;
    if (permissions_.accessibilityStatus() != PermissionStatus::granted)
        return PushEnvironmentReadiness::accessibilityMissing;
    // A model known to be missing comes before the engine: without it the engine never gets
    // ready, and only the missing-model refusal fetches it. A cache not looked at yet says nothing.
    auto it = modelLocalCache_.find(asrModel_);
    const bool known = it != modelLocalCache_.end();
    if (known && !it->second) return PushEnvironmentReadiness::modelMissing;
    if (engineState_ != EngineState::ready) return PushEnvironmentReadiness::engineNotReady;
    return known ? PushEnvironmentReadiness::ready : PushEnvironmentReadiness::modelMissing;
}

std::vector<std::string> AppState::recognitionHotwords() const {
    const ASRScene scene = activeScene();
    if (!scene.hotwords.empty()) return scene.hotwords;
    return PreferencesManager::parseHotwords(hotwordsText_);
}

std::optional<std::string> AppState::recognitionContext() const {
    const ASRScene scene = activeScene();
    if (scene.transcriptionPrompt.empty()) return std::nullopt;
    return scene.transcriptionPrompt;
}

RecognitionPrompt AppState::recognitionPrompt() const {
    return {rawValue(preferredLanguage_), recognitionHotwords(), recognitionContext()};
}

bool AppState::isOwnWindow(const FrontApplication& app) const {
    return app.ours || (app.pid != 0 && app.pid == services_.ownPid);
}

bool AppState::rememberedWindowStillOpen() const {
    // Judged by the window itself: a program that still runs may have closed it, and raising
    // another of its windows would paste somewhere the user never was.
    if (!lastExternalApp_ || !frontApps_) return false;
    auto now = frontApps_->describeWindow(lastExternalApp_->window);
    // A closed window's id may come back on another one: of the same program, and of the same
    // process when the window names one.
    if (!now || isOwnWindow(*now) || now->wmClass != lastExternalApp_->wmClass) return false;
    if (lastExternalApp_->pid == 0) return true;
    if (now->pid != lastExternalApp_->pid) return false;
    if (!services_.processIdentity) return true;
    auto identity = services_.processIdentity(lastExternalApp_->pid);
    return identity && lastExternalAppIdentity_ && *identity == *lastExternalAppIdentity_;
}

void AppState::activateTarget(const FrontApplication& target) {
    if (!frontApps_) return;
    // The very window the hold started in, never another window of its program (the inserter
    // then finds the window gone and leaves the text on the clipboard); by process only when the
    // window is not known.
    if (target.window) {
        frontApps_->activateWindow(target.window);
        return;
    }
    frontApps_->activate(target.pid);
}

} // namespace talvora
