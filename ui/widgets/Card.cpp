/*
 * Paints a rounded rectangle filled with the set background colour, or the palette's alternate
 * base, and outlined by an optional 1-pixel border. Each setter stores its value and schedules a
 * repaint.
 */
#include "ui/widgets/Card.h"

#include <QPainter>

namespace talvora::ui {

Card::Card(QWidget* parent) : QFrame(parent) { setFrameShape(QFrame::NoFrame); }

void Card::setBackground(const QColor& colour) {
    background_ = colour;
    update();
}

void Card::setBorder(const QColor& colour) {
    border_ = colour;
    update();
}

void Card::setCornerRadius(qreal radius) {
    radius_ = radius;
    update();
}

void Card::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(border_.isValid() ? QPen(border_, 1) : Qt::NoPen);
    p.setBrush(background_.isValid() ? background_ : palette().color(QPalette::AlternateBase));
    // The half-pixel inset keeps the 1-pixel stroke inside the widget so antialiasing does not
    // clip it.
    p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), radius_, radius_);
}

} // namespace talvora::ui
