#pragma once
// The two forms of a permission: PermissionCard, the pressable card of the setup window (tinted icon,
// title with a "Required" badge, one line on what it is for, a check mark or "Grant"), and
// PermissionStatusRow, the one-line form with a "Grant Access" button. Neither stores anything: the
// owner sets the status whenever it changes.

#include "core/PermissionManager.h"

#include <QAbstractButton>
#include <QString>
#include <QWidget>

#include <functional>

class QLabel;
class QPushButton;

namespace talvora::ui {

// Green for granted, orange for denied, blue for not determined.
QColor permissionStatusColour(PermissionStatus status);
// "Permission granted", else "Opens System Settings to grant <title> access".
QString permissionAccessibilityHint(PermissionStatus status, const QString& title);

class PermissionCard : public QAbstractButton {
    Q_OBJECT
public:
    PermissionCard(const char* icon, const QString& title, const QString& description, PermissionStatus status,
                   bool required, std::function<void()> action, QWidget* parent = nullptr);

    void setStatus(PermissionStatus status);
    PermissionStatus status() const { return status_; }
    // The status view: true while it shows the check mark, false while it shows "Grant".
    bool showsGrantedMark() const;

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent*) override;

private:
    const char* icon_;
    QString title_;
    PermissionStatus status_;
    QLabel* iconLabel_;
    QLabel* grantedMark_;
    QWidget* grantView_;
};

class PermissionStatusRow : public QWidget {
    Q_OBJECT
public:
    PermissionStatusRow(PermissionType permission, PermissionStatus status, std::function<void()> action,
                        QWidget* parent = nullptr);
    void setStatus(PermissionStatus status);
    QPushButton* grantButton() const { return grantButton_; }
    QWidget* grantedLabel() const { return grantedLabel_; }

private:
    QWidget* grantedLabel_;
    QPushButton* grantButton_;
};

} // namespace talvora::ui
