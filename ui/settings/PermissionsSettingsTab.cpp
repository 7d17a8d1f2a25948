#include "ui/settings/PermissionsSettingsTab.h"

#include "core/PermissionManager.h"
#include "ui/settings/SettingsForm.h"
#include "ui/widgets/TextStyles.h"

#include <QFormLayout>
#include <QHBoxLayout>
#include <QPushButton>
#include <QVBoxLayout>

namespace talvora::settings {

namespace {

constexpr PermissionType rowTypes[3] = {PermissionType::microphone, PermissionType::accessibility,
                                        PermissionType::inputMonitoring};

QString title(PermissionType t) {
    switch (t) {
    case PermissionType::microphone: return QStringLiteral("Microphone");
    case PermissionType::accessibility: return QStringLiteral("Accessibility");
    case PermissionType::inputMonitoring: return QStringLiteral("Input Monitoring");
    }
    return {};
}

QString statusText(PermissionStatus s) {
    switch (s) {
    case PermissionStatus::granted: return QStringLiteral("Granted");
    case PermissionStatus::denied: return QStringLiteral("Denied");
    case PermissionStatus::notDetermined: return QStringLiteral("Not Determined");
    }
    return {};
}

} // namespace

PermissionsSettingsTab::PermissionsSettingsTab(PermissionManager& permissions,
                                               std::function<void(const QString&)> openWindow, QWidget* parent)
    : QWidget(parent), permissions_(permissions) {
    auto* column = new QVBoxLayout(this);
    column->addWidget(calloutNote(
        QStringLiteral("Status refreshes automatically. If access is missing, use the action to open System Settings."),
        this));

    auto* required = new SettingsSection(QStringLiteral("Required Permissions"), this);
    for (int i = 0; i < 3; ++i) {
        auto* row = new QWidget(required);
        auto* line = new QHBoxLayout(row);
        line->setContentsMargins(0, 0, 0, 0);
        statusLabels_[i] = new QLabel(row);
        actions_[i] = new QPushButton(QStringLiteral("Request"), row);
        line->addWidget(statusLabels_[i], 1);
        line->addWidget(actions_[i]);
        required->form().addRow(title(rowTypes[i]), row);
        const PermissionType type = rowTypes[i];
        connect(actions_[i], &QPushButton::clicked, this, [this, type] { permissions_.requestPermission(type); });
    }
    column->addWidget(required);

    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(10);
    refresh_ = new QPushButton(QStringLiteral("Refresh"), this);
    onboarding_ = new QPushButton(QStringLiteral("Open Onboarding"), this);
    buttons->addWidget(refresh_);
    buttons->addWidget(onboarding_);
    buttons->addStretch(1);
    column->addLayout(buttons);
    column->addStretch(1);

    connect(refresh_, &QPushButton::clicked, this, [this] { permissions_.refreshAllPermissions(); });
    connect(onboarding_, &QPushButton::clicked, this, [openWindow] {
        if (openWindow) openWindow(QStringLiteral("onboarding"));
    });
    connect(&permissions_, &PermissionManager::permissionsRefreshed, this, &PermissionsSettingsTab::refresh);
    refresh();
}

void PermissionsSettingsTab::refresh() {
    for (int i = 0; i < 3; ++i) {
        const PermissionStatus s = permissions_.status(rowTypes[i]);
        statusLabels_[i]->setText(statusText(s));
        ui::setTextColour(statusLabels_[i], s == PermissionStatus::granted ? ui::green() : ui::orange());
        actions_[i]->setVisible(s != PermissionStatus::granted);
    }
    onboarding_->setVisible(!permissions_.allPermissionsGranted());
}

} // namespace talvora::settings
