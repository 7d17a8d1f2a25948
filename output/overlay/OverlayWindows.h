#pragma once
// The overlay's two floating windows: the dark bubble (hint line + main text) and the small
// violet toast. Both are frameless, always on top, never take the keyboard focus and let the
// mouse through; their content sizes follow the text. Each window is exactly its rounded shape's
// size; where no compositing manager draws transparency, the corners outside the shape would
// show black, so there the window is cut to the shape itself (XShape, through the widget mask).

#include "output/overlay/OverlayLayout.h"

#include <QColor>
#include <QSize>
#include <QWidget>

#include <memory>

class QLabel;

namespace talvora {

class OverlaySurface;

// A frameless floating window with rounded corners, optionally cut to that shape. Where the
// desktop gives floating pictures a layer of their own (a Wayland compositor's layer shell), the
// window is never put on screen: what it draws is shown on that layer instead, at its opacity.
class RoundedOverlayWindow : public QWidget {
public:
    explicit RoundedOverlayWindow(int cornerRadius);
    ~RoundedOverlayWindow() override;
    // Cuts the window to its rounded shape (no compositing manager), or leaves it whole.
    void setShapedCorners(bool shaped);
    bool shapedCorners() const { return shaped_; }
    // Whether it is shown on the desktop's overlay layer rather than as a window of its own.
    bool onOverlayLayer() const { return surface_ != nullptr; }
    // Puts what the window shows now on the overlay layer (nothing without one, or while hidden).
    void present();
    // The picture the layer shows: the window drawn at its opacity.
    QImage picture();

protected:
    void showEvent(QShowEvent*) override;
    void hideEvent(QHideEvent*) override;
    void moveEvent(QMoveEvent*) override;

    // Resizes the window, keeping the shape in step.
    void resizeTo(int width, int height);
    int cornerRadius() const { return radius_; }

private:
    void updateShape();
    int radius_;
    bool shaped_ = false;
    std::unique_ptr<OverlaySurface> surface_;
};

class OverlayBubbleWindow : public RoundedOverlayWindow {
public:
    static constexpr int minWidth = 400;
    static constexpr int wrapWidth = 980;

    OverlayBubbleWindow();
    // Sets the texts and resizes the window to fit, never beyond maxSize: the text is broken into
    // lines that fit the width, and a text with more lines than fit the height keeps the part
    // `kept` says. An empty hint hides the hint line.
    void setContent(const QString& text, const QColor& textColor, int textPointSize, const QString& hint,
                    overlay::KeptPart kept, QSize maxSize);
    QLabel* textLabel() const { return text_; }
    QLabel* hintLabel() const { return hint_; }

protected:
    void paintEvent(QPaintEvent*) override;

private:
    QLabel* hint_;
    QLabel* text_;
};

class OverlayToastWindow : public RoundedOverlayWindow {
public:
    static constexpr int minWidth = 120;

    OverlayToastWindow();
    void setText(const QString& text);
    QLabel* textLabel() const { return text_; }

protected:
    void paintEvent(QPaintEvent*) override;

private:
    QLabel* text_;
};

// Window flags and attributes shared by both windows.
void makeFloatingNonActivating(QWidget* w);

} // namespace talvora
