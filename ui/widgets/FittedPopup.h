#pragma once
// A pop-up panel opened from a button that always fits the screen's work area: below the button
// where the area has room for it, else above it, else on the side with more room, as tall as that
// side allows, its content scrolling; moved sideways as far as it must to stay inside.

#include <QFrame>
#include <QRect>
#include <QSize>

class QScrollArea;
class QVBoxLayout;

namespace talvora::ui {

// Where a pop-up of the wanted size opens from the anchor (both in global coordinates) inside the
// work area; `gap` pixels from the anchor's edge.
QRect fittedPopupGeometry(const QRect& anchor, const QSize& wanted, const QRect& area, int gap = 2);

class FittedPopup : public QFrame {
    Q_OBJECT
public:
    explicit FittedPopup(QWidget* parent = nullptr);

    // Holds the rows: add them to content() or to column().
    QWidget* content() const { return content_; }
    QVBoxLayout* column() const { return column_; }
    QScrollArea* scrollArea() const { return scroll_; }
    // Opens beside the anchor, within the work area of the anchor's screen.
    void showBeside(QWidget* anchor, int gap = 2);
    // Scrolls so that the content's child is in view.
    void bringIntoView(QWidget* child);

private:
    QScrollArea* scroll_;
    QWidget* content_;
    QVBoxLayout* column_;
};

} // namespace talvora::ui
