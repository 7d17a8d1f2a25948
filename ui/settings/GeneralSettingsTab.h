#pragma once
// The settings window's first tab: the menu illustration and the three mode switches. Push to Talk
// and Background Listen stay disabled, with a line naming what is missing, until all three
// permissions are granted.

#include <QWidget>

class QLabel;

namespace talvora {
class AppState;
class PermissionManager;
namespace ui {
class ToggleSwitch;
}
} // namespace talvora

namespace talvora::settings {

class GeneralSettingsTab : public QWidget {
    Q_OBJECT
public:
    GeneralSettingsTab(AppState& appState, PermissionManager& permissions, QWidget* parent = nullptr);

    ui::ToggleSwitch* holdToTalkSwitch() const { return holdToTalk_; }
    ui::ToggleSwitch* smartRewriteSwitch() const { return smartRewrite_; }
    ui::ToggleSwitch* backgroundSwitch() const { return background_; }
    QLabel* lockLabel() const { return lockLabel_; }
    // In a Wayland session: the key that serves as hold key there (the desktop's bound shortcut, the
    // keyboard devices' hold keys), or why there is none.
    QLabel* sessionHoldKeyLabel() const { return sessionHoldKey_; }

private:
    void refresh();

    AppState& appState_;
    PermissionManager& permissions_;
    ui::ToggleSwitch* holdToTalk_;
    ui::ToggleSwitch* smartRewrite_;
    ui::ToggleSwitch* background_;
    QLabel* lockLabel_;
    QLabel* sessionHoldKey_;
};

} // namespace talvora::settings
