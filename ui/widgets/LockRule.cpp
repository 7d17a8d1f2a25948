#include "ui/widgets/LockRule.h"

#include <QGraphicsOpacityEffect>
#include <QMouseEvent>
#include <QStringList>

namespace talvora::ui {

QString lockReasonText(PermissionStatus microphone, PermissionStatus inputMonitoring, PermissionStatus accessibility) {
    QStringList missing;
    if (microphone != PermissionStatus::granted) missing << QStringLiteral("Microphone");
    if (inputMonitoring != PermissionStatus::granted) missing << QStringLiteral("Input Monitoring");
    if (accessibility != PermissionStatus::granted) missing << QStringLiteral("Accessibility");
    if (missing.isEmpty()) return {};
    return QStringLiteral("Requires: ") + missing.join(QStringLiteral(", "));
}

QString lockReasonText(const PermissionManager& permissions) {
    return lockReasonText(permissions.microphoneStatus(), permissions.inputMonitoringStatus(),
                          permissions.accessibilityStatus());
}

bool allPermissionsGranted(const PermissionManager& permissions) { return lockReasonText(permissions).isEmpty(); }

LockableRow::LockableRow(QWidget* parent) : QWidget(parent), effect_(new QGraphicsOpacityEffect(this)) {
    effect_->setOpacity(1.0);
    setGraphicsEffect(effect_);
}

void LockableRow::setLocked(bool locked) {
    locked_ = locked;
    effect_->setOpacity(locked ? lockedOpacity : 1.0);
    for (QWidget* child : findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) {
        child->setEnabled(!locked);
        // A locked row takes every click itself, its children's included.
        child->setAttribute(Qt::WA_TransparentForMouseEvents, locked);
    }
    setCursor(locked ? Qt::PointingHandCursor : Qt::ArrowCursor);
}

double LockableRow::opacity() const { return effect_->opacity(); }

void LockableRow::mousePressEvent(QMouseEvent* e) {
    pressed_ = locked_ && e->button() == Qt::LeftButton;
    e->accept();
}

void LockableRow::mouseReleaseEvent(QMouseEvent* e) {
    const bool click = pressed_ && locked_ && rect().contains(e->position().toPoint());
    pressed_ = false;
    e->accept();
    if (click) emit lockedClicked();
}

} // namespace talvora::ui
