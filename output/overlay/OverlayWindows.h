#pragma once
// The overlay's two floating windows: the dark bubble (hint line + main text) and the small
// violet toast. Both are frameless, always on top, never take the keyboard focus and let the
// mouse through; their content sizes follow the text.

#include <QColor>
#include <QWidget>

class QLabel;

namespace talvora {

class OverlayBubbleWindow : public QWidget {
public:
    static constexpr int minWidth = 400;
    static constexpr int wrapWidth = 980;

    OverlayBubbleWindow();
    // Sets the texts and resizes the window to fit. An empty hint hides the hint line.
    void setContent(const QString& text, const QColor& textColor, int textPointSize, const QString& hint);
    QLabel* textLabel() const { return text_; }
    QLabel* hintLabel() const { return hint_; }

protected:
    void paintEvent(QPaintEvent*) override;

private:
    QLabel* hint_;
    QLabel* text_;
};

class OverlayToastWindow : public QWidget {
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
