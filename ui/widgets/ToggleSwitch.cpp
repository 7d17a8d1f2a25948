/*
 * Implements the switch as a checkable button with a fixed size per Size, painted entirely from
 * its checked, enabled and focus state.
 */
#include "ui/widgets/ToggleSwitch.h"

#include "ui/widgets/TextStyles.h"

#include <QPainter>
#include <QSignalBlocker>

namespace talvora::ui {

ToggleSwitch::ToggleSwitch(const QString& accessibleName, Size size, QWidget* parent)
    : QAbstractButton(parent), size_(size) {
    setCheckable(true);
    setAccessibleName(accessibleName);
    setCursor(Qt::PointingHandCursor);
    // Focus comes only by Tab, so a mouse click does not move focus onto the switch.
    setFocusPolicy(Qt::TabFocus);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void ToggleSwitch::setCheckedSilently(bool on) {
    // Returns early when nothing changes; the blocker suppresses toggled for this change, and
    // update repaints the knob in its new place.
    if (isChecked() == on) return;
    QSignalBlocker block(this);
    setChecked(on);
    update();
}

QSize ToggleSwitch::sizeHint() const { return size_ == Size::small ? QSize(28, 16) : QSize(38, 22); }

void ToggleSwitch::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QSize s = sizeHint();
    // The track takes the hint size, centred vertically, so a taller widget does not stretch it.
    // Small gives a 27 × 15 track and an 11-pixel knob two pixels in from the chosen end.
    const QRectF track(0.5, (height() - s.height()) / 2.0 + 0.5, s.width() - 1, s.height() - 1);
    const qreal radius = track.height() / 2;
    QColor on = blue();
    QColor off = palette().color(QPalette::Mid);
    if (!isEnabled()) {
        on = withOpacity(on, 0.5);
        off = withOpacity(off, 0.5);
    }
    p.setPen(Qt::NoPen);
    p.setBrush(isChecked() ? on : off);
    p.drawRoundedRect(track, radius, radius);
    const qreal knob = track.height() - 4;
    const qreal x = isChecked() ? track.right() - 2 - knob : track.left() + 2;
    p.setBrush(isEnabled() ? QColor(Qt::white) : QColor(240, 240, 240));
    p.drawEllipse(QRectF(x, track.top() + 2, knob, knob));
    if (hasFocus()) {
        p.setBrush(Qt::NoBrush);
        p.setPen(QPen(withOpacity(blue(), 0.6), 1.5));
        p.drawRoundedRect(track.adjusted(-1, -1, 1, 1), radius + 1, radius + 1);
    }
}

} // namespace talvora::ui
