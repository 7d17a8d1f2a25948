#include "ui/widgets/FittedPopup.h"

#include <QGuiApplication>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

#include <algorithm>

namespace talvora::ui {

QRect fittedPopupGeometry(const QRect& anchor, const QSize& wanted, const QRect& area, int gap) {
    const int width = std::min(wanted.width(), area.width());
    const int roomBelow = area.bottom() - (anchor.bottom() + gap); // rows of pixels below the gap
    const int roomAbove = (anchor.top() - gap) - area.top();
    int height = wanted.height();
    int top;
    if (height <= roomBelow) {
        top = anchor.bottom() + gap + 1;
    } else if (height <= roomAbove) {
        top = anchor.top() - gap - height;
    } else if (roomBelow >= roomAbove) {
        height = std::max(roomBelow, 0);
        top = anchor.bottom() + gap + 1;
    } else {
        height = std::max(roomAbove, 0);
        top = anchor.top() - gap - height;
    }
    // An anchor at the very edge leaves no room on either side: the whole area, over the anchor.
    if (height <= 0) {
        height = std::min(wanted.height(), area.height());
        top = area.bottom() + 1 - height;
    }
    const int left = std::clamp(anchor.left(), area.left(), std::max(area.left(), area.right() + 1 - width));
    return QRect(left, top, width, height);
}

FittedPopup::FittedPopup(QWidget* parent) : QFrame(parent, Qt::Popup) {
    setFrameShape(QFrame::StyledPanel);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    scroll_ = new QScrollArea(this);
    scroll_->setFrameShape(QFrame::NoFrame);
    scroll_->setWidgetResizable(true);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    content_ = new QWidget;
    column_ = new QVBoxLayout(content_);
    column_->setContentsMargins(0, 0, 0, 0);
    column_->setSpacing(0);
    scroll_->setWidget(content_);
    outer->addWidget(scroll_);
}

void FittedPopup::showBeside(QWidget* anchor, int gap) {
    column_->activate();
    const int frame = 2 * frameWidth();
    // Its natural size: every row whole, no scroll bar (a scroll area's own hint would cap it).
    const int inner = width() - frame;
    const int natural =
        column_->hasHeightForWidth() ? column_->totalHeightForWidth(inner) : column_->totalSizeHint().height();
    const QSize wanted(width(), natural + frame);
    QScreen* screen = anchor->screen() ? anchor->screen() : QGuiApplication::primaryScreen();
    const QRect area = screen ? screen->availableGeometry() : QRect(QPoint(0, 0), wanted);
    const QRect anchorRect(anchor->mapToGlobal(QPoint(0, 0)), anchor->size());
    const QRect placed = fittedPopupGeometry(anchorRect, wanted, area, gap);
    setFixedHeight(placed.height());
    move(placed.topLeft());
    show();
    // Placed again once shown: the window manager may have moved a window it maps.
    if (pos() != placed.topLeft()) move(placed.topLeft());
}

void FittedPopup::bringIntoView(QWidget* child) { scroll_->ensureWidgetVisible(child, 0, 0); }

} // namespace talvora::ui
