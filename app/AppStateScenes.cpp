// The scene selection, the user's scenes, the user's voice actions and the per-action switches.

#include "app/AppState.h"
#include "app/AppStateImpl.h"

#include "base/MainThread.h"

#include "core/PreferenceKeys.h"
#include "core/PreferencesManager.h"
#include "output/rewrite/RewritePrompt.h"

#include <algorithm>

namespace talvora {

// Publishes and persists the choice. The idle time-out in force prefers the scene's own, so the
// power policy runs again whenever listening is enabled. An id that matches no scene is stored as
// given, and activeScene then falls back to the clean scene.
void AppState::setSelectedSceneId(const std::string& id) {
    publish(selectedSceneId_, id, &AppState::selectedSceneIdChanged);
    prefs_->save(prefName(PrefKey::selectedSceneId), id);
    if (enabled_) applyPowerPolicy();
}

// Built-in scenes are searched before custom ones and the first match wins, so a custom scene that
// reuses a built-in id is never returned. An unknown id gives ASRScene::clean().
ASRScene AppState::activeScene() const {
    for (const auto& s : ASRScene::builtIn()) {
        if (s.id == selectedSceneId_) return s;
    }
    for (const auto& s : customScenes_) {
        if (s.id == selectedSceneId_) return s;
    }
    return ASRScene::clean();
}

// Only publishes; nothing is written until saveCustomScenes is called.
void AppState::setCustomScenes(const SceneList& scenes) {
    publish(customScenes_, scenes, &AppState::customScenesChanged);
}

bool AppState::saveCustomScenes() {
    return prefs_->save(prefName(PrefKey::customScenes),
                        QByteArray::fromStdString(ASRScene::encodeList(customScenes_)));
}

// Removes every custom scene with this id. A selection that pointed at it falls back to "clean",
// both published and saved, before the shortened list is written.
void AppState::deleteScene(const std::string& id) {
    SceneList kept;
    std::copy_if(customScenes_.begin(), customScenes_.end(), std::back_inserter(kept),
                 [&](const ASRScene& s) { return s.id != id; });
    publish(customScenes_, kept, &AppState::customScenesChanged);
    if (selectedSceneId_ == id) {
        publish(selectedSceneId_, std::string("clean"), &AppState::selectedSceneIdChanged);
        prefs_->save(prefName(PrefKey::selectedSceneId), std::string("clean"));
    }
    saveCustomScenes();
}

// A matching custom action is changed on a copy, so publish receives a new list, and that list is
// saved. The per-id switch is saved for any id, matched or not.
void AppState::setActionEnabled(const std::string& id, bool enabled) {
    auto it =
        std::find_if(customActions_.begin(), customActions_.end(), [&](const VoiceAction& a) { return a.id == id; });
    if (it != customActions_.end()) {
        VoiceActionList changed = customActions_;
        changed[static_cast<size_t>(it - customActions_.begin())].isEnabled = enabled;
        publish(customActions_, changed, &AppState::customActionsChanged);
        saveCustomActions();
    }
    prefs_->save(voiceActionSwitchKey(id), enabled);
}

void AppState::saveCustomActions() {
    prefs_->save(prefName(PrefKey::customActions), QByteArray::fromStdString(VoiceAction::encodeList(customActions_)));
}

// The switch for each id is read through its own preference key, and RewritePrompt decides from
// those values.
bool AppState::isActionEnabled(const std::string& id) const {
    return RewritePrompt::isActionEnabled(
        id, [this](const std::string& a) { return prefs_->boolean(voiceActionSwitchKey(a)); });
}

VoiceActionList AppState::enabledActions() const {
    return RewritePrompt::enabledActions(
        customActions_, [this](const std::string& a) { return prefs_->boolean(voiceActionSwitchKey(a)); });
}

std::vector<std::string> AppState::enabledActionTags() const {
    return RewritePrompt::enabledActionTags(enabledActions());
}

// The prompt combines the active scene, the enabled actions, the global voice-actions switch and
// the custom scenes.
std::string AppState::buildEffectiveRewritePrompt() const {
    return RewritePrompt::build(activeScene(), enabledActions(), voiceActionsEnabled_, customScenes_);
}

} // namespace talvora
