#include "ui/settings/PermissionsSettingsTab.h"

#include "core/PermissionManager.h"
#include "ui/settings/SettingsForm.h"
#include "ui/widgets/PermissionRow.h"
#include "ui/widgets/TextStyles.h"

#include <QLabel>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

namespace talvora::settings {

namespace {

constexpr PermissionType rowTypes[3] = {PermissionType::microphone, PermissionType::accessibility,
                                        PermissionType::inputMonitoring};

} // namespace

PermissionsSettingsTab::PermissionsSettingsTab(PermissionManager& permissions,
                                               std::function<void(const QString&)> openWindow, QWidget* parent)
    : QWidget(parent), permissions_(permissions) {
    auto* column = new QVBoxLayout(this);
    column->addWidget(calloutNote(
        QStringLiteral("Status refreshes automatically. If access is missing, its row says what to do here; "
                       "Refresh checks at once."),
        this));
    waylandNotice_ = calloutNote(QString::fromUtf8(waylandSessionNotice()), this);
    ui::setTextColour(waylandNotice_, ui::orange());
    waylandNotice_->setVisible(permissions_.waylandSession());
    column->addWidget(waylandNotice_);

    auto* required = new SettingsSection(QStringLiteral("Required Permissions"), this);
    for (int i = 0; i < 3; ++i) {
        const PermissionType type = rowTypes[i];
        rows_[i] = new ui::PermissionStatusRow(type, permissions_.status(type), {}, required);
        ui::PermissionStatusRow* row = rows_[i];
        connect(row->grantButton(), &QPushButton::clicked, this, [this, row, type] {
            row->setChecking(true);
            // The row is this tab's child: the guard keeps a check that outlives the tab from it.
            permissions_.requestPermission(type, [row = QPointer<ui::PermissionStatusRow>(row)] {
                if (row) row->showCheckResult();
            });
        });
        required->form().addRow(rows_[i]);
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
        const PermissionType type = rowTypes[i];
        rows_[i]->setStatus(permissions_.status(type));
        const bool limited = permissions_.limitedToX11Programs(type);
        rows_[i]->setLimitation(limited ? QString::fromUtf8(waylandLimitText(type)) : QString(),
                                limited ? QString::fromUtf8(waylandHelpText(type)) : QString());
    }
    onboarding_->setVisible(!permissions_.allPermissionsGranted());
}

} // namespace talvora::settings
