#pragma once
// The two forms of a permission: PermissionCard, the pressable card of the setup window (tinted icon,
// title with a "Required" badge, one line on what it is for, a check mark or "Check"), and
// PermissionStatusRow, the compact form with a "Check Again" button, which also says what grants
// the access on this desktop and, while it is missing, what to do. In a Wayland session either names
// the back end that serves the access: green beside the check mark where it serves it all, orange
// where it serves only part (XWayland's X11 programs) and the rest needs something of the user.
// Neither stores anything but what the owner sets whenever it changes.

#include "core/PermissionManager.h"

#include <QAbstractButton>
#include <QString>
#include <QWidget>

#include <functional>

class QLabel;
class QPushButton;

namespace talvora::ui {

// The Wayland session's notice in orange while something in it asks the user for an action (a
// capability that none or only part of a back end serves), else in the secondary colour.
void waylandNoticeColour(QLabel* notice, const SessionBackends& backends);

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
    // The back end that serves the access (empty: none named). `inPart`: it serves only part of it,
    // and the card shows the name (orange) in place of the check mark; otherwise under its description (green).
    void setServedBy(const QString& backend, bool inPart);
    // The status view: true while it shows the check mark, false while it shows "Check" or the limit.
    bool showsGrantedMark() const;
    bool showsLimitation() const;
    // The back end named under the description (empty while none shows there).
    QString shownBackend() const;

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent*) override;

private:
    void updateStatusView();

    const char* icon_;
    QString title_;
    PermissionStatus status_;
    QString backend_;
    bool inPart_ = false;
    QLabel* iconLabel_;
    QLabel* grantedMark_;
    QLabel* backendLabel_;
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
    // As PermissionCard::setServedBy: the name in place of "Granted" (green), or, served only in
    // part, orange with `help`, what the rest needs.
    void setServedBy(const QString& backend, bool inPart, const QString& help);
    // What grants the access here (the session's own wording in a Wayland session).
    void setSourceText(const QString& text);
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
    QString backend_;
    bool inPart_ = false;
    QString limitHelp_;
    QString missingHelp_;
    QString defaultMissingHelp_;
    QWidget* grantedLabel_;
    QLabel* grantedText_ = nullptr;
    QWidget* limitView_ = nullptr;
    QLabel* limitText_ = nullptr;
    QPushButton* grantButton_;
    QLabel* source_;
    QLabel* help_;
    QLabel* result_;
};

} // namespace talvora::ui
