/*
 * Maps an input level to a fill fraction on a log curve and animates the drawn bar toward it.
 * setLevel records the shown level and restarts a QVariantAnimation from the fraction drawn now.
 * Each animation step stores animatedLevel_ and repaints, and paintEvent draws the track, then a
 * white bar barWidth() wide, both clipped to rounded corners.
 */
#include "ui/widgets/LevelMeter.h"

#include "ui/widgets/TextStyles.h"

#include <QPainter>
#include <QPainterPath>
#include <QVariantAnimation>

#include <algorithm>
#include <cmath>

namespace talvora::ui {

double InputLevelMeter::transformLevel(double level) {
    if (!std::isfinite(level)) return 0.0;
    const double c = std::clamp(level, 0.0, 1.0);
    // For example, c = 0 gives 0, c = 0.1 gives log10(1.9) ≈ 0.28, and c = 1 gives log10(10) = 1.
    return std::log10(9.0 * c + 1.0);
}

double InputLevelMeter::barWidthFor(double fraction) {
    // For example, fraction 0 gives the 2-pixel minimum, and 0.5 gives 30 of the 60 pixels.
    return std::max(fraction * trackWidth, static_cast<double>(minimumBarWidth));
}

InputLevelMeter::InputLevelMeter(bool useMaterial, QWidget* parent)
    : QWidget(parent), useMaterial_(useMaterial), glide_(new QVariantAnimation(this)) {
    setFixedSize(trackWidth, trackHeight);
    glide_->setDuration(glideMilliseconds);
    glide_->setEasingCurve(QEasingCurve::OutQuad);
    connect(glide_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
        animatedLevel_ = v.toDouble();
        update();
    });
}

void InputLevelMeter::setLevel(float level) {
    // NaN never equals itself: compare the values shown, so a stream of NaNs is one change.
    const float shown = std::isfinite(level) ? level : 0.0f;
    if (shown == level_) return;
    level_ = shown;
    // The glide is stopped and restarted from the fraction drawn now, so a new level arriving
    // mid-glide continues without a jump.
    glide_->stop();
    glide_->setStartValue(animatedLevel_);
    glide_->setEndValue(transformLevel(shown));
    glide_->start();
}

void InputLevelMeter::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF track(0, 0, trackWidth, trackHeight);
    QPainterPath clip;
    clip.addRoundedRect(track, 6, 6);
    p.setClipPath(clip);
    const QColor trackColour =
        useMaterial_ ? withOpacity(palette().color(QPalette::Window), 0.6) : tertiaryText(palette());
    p.fillRect(track, trackColour);
    p.fillRect(QRectF(0, 0, barWidth(), trackHeight), Qt::white);
}

} // namespace talvora::ui
