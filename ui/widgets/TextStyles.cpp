/*
 * Turns each text style into a font scaled from the application's current font, and supplies fixed
 * status colours plus dimmed ones derived from a palette. Fonts are computed on each call, so a
 * later change of the application font affects only widgets styled afterwards. The colour setters
 * write into the widget's own palette.
 */
#include "ui/widgets/TextStyles.h"

#include <QApplication>
#include <QPalette>
#include <QWidget>

#include <algorithm>

namespace talvora::ui {

namespace {

struct StyleMetrics {
    double points; // on a 13-point body
    QFont::Weight weight;
};

StyleMetrics metrics(TextStyle style) {
    switch (style) {
    case TextStyle::largeTitle: return {26, QFont::Normal};
    case TextStyle::title: return {22, QFont::Normal};
    case TextStyle::title2: return {17, QFont::Normal};
    case TextStyle::title3: return {15, QFont::Normal};
    case TextStyle::headline: return {13, QFont::Bold};
    case TextStyle::subheadline: return {11, QFont::Normal};
    case TextStyle::body: return {13, QFont::Normal};
    case TextStyle::callout: return {12, QFont::Normal};
    case TextStyle::footnote: return {10, QFont::Normal};
    case TextStyle::caption: return {10, QFont::Normal};
    case TextStyle::caption2: return {10, QFont::Normal};
    }
    return {13, QFont::Normal};
}

} // namespace

QFont font(TextStyle style) { return font(style, metrics(style).weight); }

QFont font(TextStyle style, QFont::Weight weight) {
    QFont f = QApplication::font();
    // A font sized in pixels reports a point size of -1, so 10 points stands in for the body.
    // Example: a 10-point body gives title3 10 × 15 / 13 ≈ 11.5 points and caption 10 × 10 / 13 ≈
    // 7.7, never below 6.
    const double body = f.pointSizeF() > 0 ? f.pointSizeF() : 10.0;
    f.setPointSizeF(std::max(6.0, body * metrics(style).points / 13.0));
    f.setWeight(weight);
    return f;
}

void setTextStyle(QWidget* widget, TextStyle style) { widget->setFont(font(style)); }
void setTextStyle(QWidget* widget, TextStyle style, QFont::Weight weight) { widget->setFont(font(style, weight)); }

QColor green() { return QColor(52, 199, 89); }
QColor orange() { return QColor(255, 149, 0); }
QColor blue() { return QColor(0, 122, 255); }
QColor red() { return QColor(255, 59, 48); }

QColor withOpacity(QColor colour, double opacity) {
    // Scales the existing alpha rather than replacing it: a colour at alpha 0.5 with opacity 0.6
    // ends at 0.3; opacity outside 0…1 is clamped.
    colour.setAlphaF(std::clamp(opacity, 0.0, 1.0) * colour.alphaF());
    return colour;
}

QColor secondaryText(const QPalette& palette) { return withOpacity(palette.color(QPalette::WindowText), 0.6); }
QColor tertiaryText(const QPalette& palette) { return withOpacity(palette.color(QPalette::WindowText), 0.35); }

void setTextColour(QWidget* widget, const QColor& colour) {
    QPalette p = widget->palette();
    p.setColor(QPalette::WindowText, colour);
    // Text and ButtonText too, so labels, editable text and button captions all take the colour.
    p.setColor(QPalette::Text, colour);
    p.setColor(QPalette::ButtonText, colour);
    widget->setPalette(p);
}

// Reads the widget's current WindowText, so calling it after another colour change dims that
// colour, and calling it twice dims twice (0.6 × 0.6 = 0.36).
void setSecondary(QWidget* widget) { setTextColour(widget, secondaryText(widget->palette())); }
void setTertiary(QWidget* widget) { setTextColour(widget, tertiaryText(widget->palette())); }

} // namespace talvora::ui
