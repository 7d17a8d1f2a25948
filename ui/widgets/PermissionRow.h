#pragma once
// The two forms of a permission: PermissionCard, the pressable card of the setup window (tinted icon,
// title with a "Required" badge, one line on what it is for, a check mark or "Grant"), and
// PermissionStatusRow, the compact form with a "Grant Access" button, which also says what grants
// the access on this desktop and, while it is missing, what to do. Neither stores anything but the
// status the owner sets whenever it changes.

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
// "Permission granted", else "Checks <title> access again" (there is no settings page to open here).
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
    // While a check that the button started runs: the button says "Checking…" and waits.
    void setChecking(bool checking);
    // That check came back: a missing access says so in the row, as the check's result.
    void showCheckResult();

    QPushButton* grantButton() const { return grantButton_; }
    QWidget* grantedLabel() const { return grantedLabel_; }
    // What grants the access here; what to do while it is missing; the last check's result.
    QLabel* sourceLabel() const { return source_; }
    QLabel* helpLabel() const { return help_; }
    QLabel* resultLabel() const { return result_; }

private:
    PermissionStatus status_;
    QWidget* grantedLabel_;
    QPushButton* grantButton_;
    QLabel* source_;
    QLabel* help_;
    QLabel* result_;
};

} // namespace talvora::ui
