#pragma once
// The lock rule of the controls that need the three permissions: while one is missing the control is
// disabled, drawn at 0.7 opacity, explains itself with "Requires: " and the missing names, and a click
// anywhere on it, or Space or Return while it has the keyboard focus, asks for the setup window.

#include "core/PermissionManager.h"

#include <QString>
#include <QWidget>

class QGraphicsOpacityEffect;

namespace talvora::ui {

// The missing accesses by their titles in the fixed order "Microphone", "Key Monitoring",
// "Key Synthesis", after "Requires: " and joined by ", "; empty when all three are granted.
QString lockReasonText(PermissionStatus microphone, PermissionStatus inputMonitoring, PermissionStatus accessibility);
QString lockReasonText(const PermissionManager& permissions);
bool allPermissionsGranted(const PermissionManager& permissions);

inline constexpr double lockedOpacity = 0.7;

// A row that can be locked: its child controls disabled, the whole row at lockedOpacity, and a click
// anywhere on it (its children's area included) emits lockedClicked. Locked, it takes the keyboard
// focus in their place, draws a focus ring, and Space, Return or Enter emit lockedClicked. Unlocked,
// a click on the row beside its controls does nothing, and the focus goes to its controls.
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
    void keyPressEvent(class QKeyEvent* e) override;
    void paintEvent(class QPaintEvent* e) override;
    void focusInEvent(class QFocusEvent* e) override;
    void focusOutEvent(class QFocusEvent* e) override;

private:
    bool locked_ = false;
    bool pressed_ = false;
    QGraphicsOpacityEffect* effect_;
};

} // namespace talvora::ui
