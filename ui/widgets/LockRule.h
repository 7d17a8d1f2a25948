#pragma once
// The lock rule of the controls that need the three permissions: while one is missing the control is
// disabled, drawn at 0.7 opacity, explains itself with "Requires: " and the missing names, and a click
// anywhere on it asks for the setup window.

#include "core/PermissionManager.h"

#include <QString>
#include <QWidget>

class QGraphicsOpacityEffect;

namespace talvora::ui {

// The missing permissions in the fixed order "Microphone", "Input Monitoring", "Accessibility",
// after "Requires: " and joined by ", "; empty when all three are granted.
QString lockReasonText(PermissionStatus microphone, PermissionStatus inputMonitoring, PermissionStatus accessibility);
QString lockReasonText(const PermissionManager& permissions);
bool allPermissionsGranted(const PermissionManager& permissions);

inline constexpr double lockedOpacity = 0.7;

// A row that can be locked: its child controls disabled, the whole row at lockedOpacity, and a click
// anywhere on it (its children's area included) emits lockedClicked. Unlocked, a click on the
// row beside its controls does nothing.
class LockableRow : public QWidget {
    Q_OBJECT
public:
    explicit LockableRow(QWidget* parent = nullptr);
    void setLocked(bool locked);
    bool isLocked() const { return locked_; }
    double opacity() const;

signals:
    void lockedClicked();

protected:
    void mousePressEvent(class QMouseEvent* e) override;
    void mouseReleaseEvent(class QMouseEvent* e) override;

private:
    bool locked_ = false;
    bool pressed_ = false;
    QGraphicsOpacityEffect* effect_;
};

} // namespace talvora::ui
