#pragma once
// The settings window's Permissions tab: the three accesses as permission status rows ("Granted"
// with its mark, or "Check Again"), "Refresh", and "Open Onboarding" while an access is missing. In
// a Wayland session a line says which back end serves each capability (or why none does), the key
// accesses show the back end that serves them, and a switch turns on reading the keyboard devices.
// The rows are made once; a refresh only sets the statuses that changed.

#include "core/PermissionManager.h"

#include <QWidget>

#include <functional>

class QCheckBox;
class QLabel;
class QPushButton;

namespace talvora::ui {
class PermissionStatusRow;
}

namespace talvora::settings {

class PermissionsSettingsTab : public QWidget {
    Q_OBJECT
public:
    PermissionsSettingsTab(PermissionManager& permissions, std::function<void(const QString&)> openWindow,
                           QWidget* parent = nullptr);

    // The rows in their order: microphone, accessibility, input monitoring.
    ui::PermissionStatusRow* row(int index) const { return rows_[index]; }
    QPushButton* refreshButton() const { return refresh_; }
    QPushButton* onboardingButton() const { return onboarding_; }
    QLabel* waylandNotice() const { return waylandNotice_; }
    QCheckBox* keyboardDevicesSwitch() const { return keyboardDevices_; }

private:
    void refresh();

    PermissionManager& permissions_;
    ui::PermissionStatusRow* rows_[3] = {};
    QPushButton* refresh_;
    QPushButton* onboarding_;
    QLabel* waylandNotice_;
    QCheckBox* keyboardDevices_ = nullptr;
};

} // namespace talvora::settings
