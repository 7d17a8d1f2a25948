/*
 * Builds the Permissions tab once from the permission manager and then keeps it up to date. The
 * constructor makes one status row per entry of rowTypes and wires each row's grant button to a
 * permission request. In a Wayland session only, it also adds the keyboard-devices switch, whose
 * toggle saves the preference, tells the platform and re-reads every permission. Each
 * permissionsRefreshed signal from the manager reaches refresh(), which rewrites every row's
 * status and back-end texts and shows the onboarding button only while an access is missing. The
 * constructor ends by calling refresh() itself, so the tab is filled before any signal arrives.
 */
#include "ui/settings/PermissionsSettingsTab.h"

#include "core/PermissionManager.h"
#include "core/PreferencesManager.h"
#include "platform/Platform.h"
#include "ui/settings/SettingsForm.h"
#include "ui/widgets/PermissionRow.h"
#include "ui/widgets/TextStyles.h"

#include <QCheckBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

namespace talvora::settings {

namespace {

// Entry i belongs to the row in rows_[i]. The constructor and refresh() both walk this table with
// a fixed count of 3, so its length, that count and rows_ must stay in step.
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
    waylandNotice_ = calloutNote(QString(), this);
    ui::setTextColour(waylandNotice_, ui::orange());
    waylandNotice_->setVisible(permissions_.waylandSession());
    column->addWidget(waylandNotice_);

    auto* required = new SettingsSection(QStringLiteral("Required Permissions"), this);
    for (int i = 0; i < 3; ++i) {
        const PermissionType type = rowTypes[i];
        // The status read now is only a start, and the back-end texts start empty; refresh() at
        // the end of the constructor sets all of them.
        rows_[i] = new ui::PermissionStatusRow(type, permissions_.status(type), {}, required);
        ui::PermissionStatusRow* row = rows_[i];
        // row and type are captured by value on each pass, so each button requests only its own
        // access.
        connect(row->grantButton(), &QPushButton::clicked, this, [this, row, type] {
            // The row shows that it is checking until the request's callback asks it to show the
            // result.
            row->setChecking(true);
            // The row is this tab's child: the guard keeps a check that outlives the tab from it.
            permissions_.requestPermission(type, [row = QPointer<ui::PermissionStatusRow>(row)] {
                if (row) row->showCheckResult();
            });
        });
        required->form().addRow(rows_[i]);
    }
    column->addWidget(required);

    // Outside a Wayland session keyboardDevices_ stays null, so keyboardDevicesSwitch() returns
    // null there.
    if (permissions_.waylandSession()) {
        auto* devices = new SettingsSection(QStringLiteral("Hold Key on Wayland"), this);
        keyboardDevices_ = new QCheckBox(QStringLiteral("Read the keyboard devices for the hold key"), devices);
        const std::string key = prefName(PrefKey::keyboardDevicesEnabled);
        // An unset preference reads as off.
        keyboardDevices_->setChecked(PreferencesManager().boolean(key).value_or(false));
        devices->form().addRow(keyboardDevices_);
        devices->form().addRow(calloutNote(
            QStringLiteral("Lets a bare modifier such as right Alt be the hold key on any compositor. It needs read "
                           "access to /dev/input (the \"input\" group), and that access also lets every program of "
                           "yours read every key you type, passwords included. Takes effect when Talvora starts "
                           "again."),
            devices));
        // The order is to store the choice first, then tell the platform, then re-read every
        // permission, so the re-read runs with the new setting already in place.
        connect(keyboardDevices_, &QCheckBox::toggled, this, [this, key](bool on) {
            PreferencesManager().save(key, on);
            platform().setKeyboardDevicesEnabled(on);
            permissions_.refreshAllPermissions();
        });
        column->addWidget(devices);
    }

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
    // openWindow is copied into the lambda and may be empty; in that case the button does nothing.
    connect(onboarding_, &QPushButton::clicked, this, [openWindow] {
        if (openWindow) openWindow(QStringLiteral("onboarding"));
    });
    // Connected before the refresh() call below, so a refresh that the manager reports from now on
    // reaches the rows.
    connect(&permissions_, &PermissionManager::permissionsRefreshed, this, &PermissionsSettingsTab::refresh);
    refresh();
}

void PermissionsSettingsTab::refresh() {
    for (int i = 0; i < 3; ++i) {
        const PermissionType type = rowTypes[i];
        rows_[i]->setStatus(permissions_.status(type));
        // In a Wayland session the back end that serves the access shows in place of "Granted", and
        // where none does, why and what to do.
        const QString servedBy = QString::fromStdString(permissions_.servedBy(type));
        const QString whyNot = QString::fromStdString(permissions_.whyNotServed(type));
        QString help;
        // For example, a served-by text A with an empty reason gives "Served by A."; with a reason
        // R it gives "Served by A. R". With no back end the help stays empty.
        if (!servedBy.isEmpty()) help = tr("Served by ") + servedBy + "." + (whyNot.isEmpty() ? "" : " " + whyNot);
        rows_[i]->setServedBy(servedBy, permissions_.servedInPart(type), help);
        // Outside a Wayland session the row keeps whatever source text it already has.
        if (permissions_.waylandSession())
            rows_[i]->setSourceText(QString::fromUtf8(permissionSourceText(type, true)));
        // The reason is also handed to the row as its missing-access help, whether or not a back
        // end serves the access.
        rows_[i]->setMissingHelp(whyNot);
    }
    if (permissions_.waylandSession()) {
        waylandNotice_->setText(QString::fromStdString(waylandSessionNotice(permissions_.sessionBackends())));
        ui::waylandNoticeColour(waylandNotice_, permissions_.sessionBackends());
    }
    // The button is hidden once every access is granted and appears again if one is later reported
    // missing.
    onboarding_->setVisible(!permissions_.allPermissionsGranted());
}

} // namespace talvora::settings
