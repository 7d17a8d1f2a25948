#pragma once
// The two forms of a permission: PermissionCard, the pressable card of the setup window (tinted icon,
// title with a "Required" badge, one line on what it is for, a check mark or "Check"), and
// PermissionStatusRow, the compact form with a "Check Again" button, which also says what grants
// the access on this desktop and, while it is missing, what to do. Either can show an access as
// limited (present, but working only for X11 programs in a Wayland session) in place of granted.
// Neither stores anything but what the owner sets whenever it changes.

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
    // Granted, yet working only in part: the card shows `limit` (orange) in place of the check mark.
    // Empty: not limited.
    void setLimitation(const QString& limit);
    // The status view: true while it shows the check mark, false while it shows "Check" or the limit.
    bool showsGrantedMark() const;
    bool showsLimitation() const;

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent*) override;

private:
    void updateStatusView();

    const char* icon_;
    QString title_;
    PermissionStatus status_;
    QString limit_;
    QLabel* iconLabel_;
    QLabel* grantedMark_;
    QWidget* grantView_;
    QWidget* limitView_ = nullptr;
    QLabel* limitLabel_ = nullptr;
};

class PermissionStatusRow : public QWidget {
    Q_OBJECT
public:
    PermissionStatusRow(PermissionType permission, PermissionStatus status, std::function<void()> action,
                        QWidget* parent = nullptr);
    void setStatus(PermissionStatus status);
    // As PermissionCard::setLimitation; `help` says what to do about it.
    void setLimitation(const QString& limit, const QString& help);
    // What the help line says while the access is missing; empty: the access's usual help.
    void setMissingHelp(const QString& help);
    // While a check that the button started runs: the button says "Checking…" and waits.
    void setChecking(bool checking);
    // That check came back: a missing access says so in the row, as the check's result.
    void showCheckResult();

    QPushButton* grantButton() const { return grantButton_; }
    QWidget* grantedLabel() const { return grantedLabel_; }
    QWidget* limitLabel() const { return limitView_; }
    // What grants the access here; what to do while it is missing; the last check's result.
    QLabel* sourceLabel() const { return source_; }
    QLabel* helpLabel() const { return help_; }
    QLabel* resultLabel() const { return result_; }

private:
    void updateStatusView();

    PermissionStatus status_;
    QString limit_;
    QString limitHelp_;
    QString missingHelp_;
    QString defaultMissingHelp_;
    QWidget* grantedLabel_;
    QWidget* limitView_ = nullptr;
    QLabel* limitText_ = nullptr;
    QPushButton* grantButton_;
    QLabel* source_;
    QLabel* help_;
    QLabel* result_;
};

} // namespace talvora::ui
