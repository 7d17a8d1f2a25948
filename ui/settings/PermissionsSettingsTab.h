#pragma once
// The settings window's Permissions tab: the three accesses with their status and an action each,
// "Refresh", and "Open Onboarding" while an access is missing.

#include <QWidget>

#include <functional>

class QLabel;
class QPushButton;

namespace talvora {
class PermissionManager;
}

namespace talvora::settings {

class PermissionsSettingsTab : public QWidget {
    Q_OBJECT
public:
    PermissionsSettingsTab(PermissionManager& permissions, std::function<void(const QString&)> openWindow,
                           QWidget* parent = nullptr);

    QLabel* statusLabel(int row) const { return statusLabels_[row]; }
    QPushButton* refreshButton() const { return refresh_; }
    QPushButton* onboardingButton() const { return onboarding_; }

private:
    void refresh();

    PermissionManager& permissions_;
    QLabel* statusLabels_[3] = {};
    QPushButton* actions_[3] = {};
    QPushButton* refresh_;
    QPushButton* onboarding_;
};

} // namespace talvora::settings
