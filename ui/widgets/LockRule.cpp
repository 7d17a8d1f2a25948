/*
 * Derives the lock text from three permission statuses, where all granted means the text is empty,
 * and implements the row that enforces the lock. setLocked is the one switch: it sets the opacity
 * effect, disables the direct children and makes them transparent to the mouse, and swaps the
 * row's cursor and focus policy. The mouse, key and paint handlers then act only while locked_ is
 * set, turning a completed left click, or a Space, Return or Enter press, into lockedClicked.
 */
#include "ui/widgets/LockRule.h"

#include <QGraphicsOpacityEffect>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QStringList>

#include <utility>

namespace talvora::ui {

QString lockReasonText(PermissionStatus microphone, PermissionStatus inputMonitoring, PermissionStatus accessibility) {
    QStringList missing;
    const std::pair<PermissionType, PermissionStatus> inOrder[] = {{PermissionType::microphone, microphone},
                                                                   {PermissionType::inputMonitoring, inputMonitoring},
                                                                   {PermissionType::accessibility, accessibility}};
    // Anything other than granted counts as missing.
    for (const auto& [type, status] : inOrder)
        if (status != PermissionStatus::granted) missing << QString::fromUtf8(permissionTitle(type));
    if (missing.isEmpty()) return {};
    return QStringLiteral("Requires: ") + missing.join(QStringLiteral(", "));
}

QString lockReasonText(const PermissionManager& permissions) {
    return lockReasonText(permissions.microphoneStatus(), permissions.inputMonitoringStatus(),
                          permissions.accessibilityStatus());
}

// Reuses the text, so this test and the shown reason can never disagree.
bool allPermissionsGranted(const PermissionManager& permissions) { return lockReasonText(permissions).isEmpty(); }

LockableRow::LockableRow(QWidget* parent) : QWidget(parent), effect_(new QGraphicsOpacityEffect(this)) {
    effect_->setOpacity(1.0);
    setGraphicsEffect(effect_);
}

void LockableRow::setLocked(bool locked) {
    locked_ = locked;
    effect_->setOpacity(locked ? lockedOpacity : 1.0);
    // Only direct children are switched; in Qt their descendants follow a disabled parent.
    for (QWidget* child : findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) {
        child->setEnabled(!locked);
        // A locked row takes every click itself, its children's included.
        child->setAttribute(Qt::WA_TransparentForMouseEvents, locked);
    }
    setCursor(locked ? Qt::PointingHandCursor : Qt::ArrowCursor);
    // Locked, the row stands in the tab order where its disabled controls were.
    setFocusPolicy(locked ? Qt::StrongFocus : Qt::NoFocus);
    // Unlocked, the row no longer accepts focus, so focus held by the row passes on to the next
    // widget.
    if (!locked && hasFocus()) focusNextChild();
    update();
}

double LockableRow::opacity() const { return effect_->opacity(); }

void LockableRow::mousePressEvent(QMouseEvent* e) {
    // A press is armed only while locked and only for the left button; the event is always
    // accepted so it does not reach the parent.
    pressed_ = locked_ && e->button() == Qt::LeftButton;
    e->accept();
}

void LockableRow::mouseReleaseEvent(QMouseEvent* e) {
    // Press and release must both happen while locked, with the release inside the row, so a drag
    // out or an unlock in between emits nothing.
    const bool click = pressed_ && locked_ && rect().contains(e->position().toPoint());
    pressed_ = false;
    e->accept();
    if (click) emit lockedClicked();
}

void LockableRow::keyPressEvent(QKeyEvent* e) {
    const bool activates = e->key() == Qt::Key_Space || e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter;
    // Auto-repeat is ignored, so holding a key emits once; other keys, or any key while unlocked,
    // go to QWidget.
    if (locked_ && activates && !e->isAutoRepeat()) {
        e->accept();
        emit lockedClicked();
        return;
    }
    QWidget::keyPressEvent(e);
}

void LockableRow::paintEvent(QPaintEvent*) {
    // The ring is drawn only while the row is locked and focused; the 1-pixel inset keeps the
    // 2-pixel pen inside the widget.
    if (!locked_ || !hasFocus()) return;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(palette().color(QPalette::Highlight), 2));
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 6, 6);
}

// Repaints so the focus ring appears or disappears with the focus.
void LockableRow::focusInEvent(QFocusEvent* e) {
    QWidget::focusInEvent(e);
    update();
}

void LockableRow::focusOutEvent(QFocusEvent* e) {
    QWidget::focusOutEvent(e);
    update();
}

} // namespace talvora::ui
