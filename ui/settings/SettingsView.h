#pragma once
// The settings window: six tabs (General, Speech, Scenes, Models, Permissions, About), 640 points
// wide and at least 500 high. Shown, it reads the permission statuses at once and keeps them fresh
// by polling, and refreshes the input devices and the models' cache state; closed, it stops the
// polling and writes a pending hotword edit.

#include <QString>
#include <QWidget>

#include <functional>

class QTabWidget;

namespace talvora {
class AppState;
class PermissionManager;
} // namespace talvora

namespace talvora::settings {

class GeneralSettingsTab;
class SpeechSettingsTab;
class SceneSettingsTab;
class ModelsSettingsTab;
class PermissionsSettingsTab;
class AboutSettingsTab;

class SettingsView : public QWidget {
    Q_OBJECT
public:
    static constexpr int windowWidth = 640;
    static constexpr int minimumWindowHeight = 500;
    static constexpr int idealWindowHeight = 580;

    SettingsView(AppState& appState, PermissionManager& permissionManager,
                 std::function<void(const QString&)> openWindow, QWidget* parent = nullptr);
    ~SettingsView() override;

    QTabWidget* tabs() const { return tabs_; }
    GeneralSettingsTab* generalTab() const { return general_; }
    SpeechSettingsTab* speechTab() const { return speech_; }
    SceneSettingsTab* scenesTab() const { return scenes_; }
    ModelsSettingsTab* modelsTab() const { return models_; }
    PermissionsSettingsTab* permissionsTab() const { return permissionsTab_; }
    AboutSettingsTab* aboutTab() const { return about_; }

protected:
    void showEvent(QShowEvent* e) override;
    void hideEvent(QHideEvent* e) override;

private:
    AppState& appState_;
    PermissionManager& permissions_;
    QTabWidget* tabs_;
    GeneralSettingsTab* general_;
    SpeechSettingsTab* speech_;
    SceneSettingsTab* scenes_;
    ModelsSettingsTab* models_;
    PermissionsSettingsTab* permissionsTab_;
    AboutSettingsTab* about_;
};

} // namespace talvora::settings
