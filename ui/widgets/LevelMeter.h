#pragma once
// A small bar showing the live input level: a 60 × 12 rounded track with a white bar that glides
// (ease-out, 0.08 s) to log10(9c + 1) of the track, c being the level limited to 0…1. Quiet levels
// are lifted, and the bar is never narrower than 2 pixels so an idle meter still shows a sliver.

#include <QWidget>

class QVariantAnimation;

namespace talvora::ui {

class InputLevelMeter : public QWidget {
    Q_OBJECT
public:
    static constexpr int trackWidth = 60;
    static constexpr int trackHeight = 12;
    static constexpr int minimumBarWidth = 2;
    static constexpr int glideMilliseconds = 80;

    // The fill fraction for a level: non-finite and non-positive levels give 0, 1 and above give 1.
    static double transformLevel(double level);
    // The bar's width in pixels for a fill fraction.
    static double barWidthFor(double fraction);

    explicit InputLevelMeter(bool useMaterial = false, QWidget* parent = nullptr);

    // A new level starts the glide from the width shown now; the same level again does nothing.
    void setLevel(float level);
    float level() const { return level_; }
    double animatedLevel() const { return animatedLevel_; }
    double barWidth() const { return barWidthFor(animatedLevel_); }

    QSize sizeHint() const override { return {trackWidth, trackHeight}; }

protected:
    void paintEvent(QPaintEvent*) override;

private:
    bool useMaterial_;
    float level_ = 0.0f;
    double animatedLevel_ = 0.0;
    QVariantAnimation* glide_;
};

} // namespace talvora::ui
