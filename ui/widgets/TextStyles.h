#pragma once
// The text styles and the fixed colours every window uses, in one place. Sizes follow the desktop's
// body font: a style is the body size scaled by the same ratio as on a 13-point body.

#include <QColor>
#include <QFont>

class QPalette;
class QWidget;

namespace talvora::ui {

enum class TextStyle {
    largeTitle,
    title,
    title2,
    title3,
    headline,
    subheadline,
    body,
    callout,
    footnote,
    caption,
    caption2
};

QFont font(TextStyle style);
// A style with another weight (for example a semibold callout).
QFont font(TextStyle style, QFont::Weight weight);
// Sets the widget's font to the style.
void setTextStyle(QWidget* widget, TextStyle style);
void setTextStyle(QWidget* widget, TextStyle style, QFont::Weight weight);

// The fixed status colours.
QColor green();
QColor orange();
QColor blue();
QColor red();
// The same colour at an opacity (0 to 1).
QColor withOpacity(QColor colour, double opacity);

// Dimmed text colours derived from the widget palette's text colour.
QColor secondaryText(const QPalette& palette);
QColor tertiaryText(const QPalette& palette);
// Sets the widget's text (foreground) colour.
void setTextColour(QWidget* widget, const QColor& colour);
void setSecondary(QWidget* widget);
void setTertiary(QWidget* widget);

} // namespace talvora::ui
