/*
 * Computes the popup's top-left corner from the tray icon's rectangle when the tray gives a
 * non-empty one, and otherwise from the pointer. It then clamps the corner so the whole popup lies
 * inside the screen, wherever possible.
 */
#include "ui/menubar/PopupPlacement.h"

#include <algorithm>

namespace talvora::ui {

namespace {
constexpr int gap = popupGap;

// When the popup is larger than the screen, high is below low, which std::clamp does not allow. In
// that case the popup is pinned to the low edge, so its top-left corner stays on screen.
int clampInto(int v, int low, int high) { return high < low ? low : std::clamp(v, low, high); }
} // namespace

QRect popupGeometry(const QRect& trayIcon, const QPoint& pointer, const QSize& popup, const QRect& screen) {
    QPoint at;
    if (trayIcon.isValid() && !trayIcon.isEmpty()) {
        const QPoint c = trayIcon.center();
        const bool top = c.y() < screen.center().y();
        // With popupGap 4, a side panel means the icon is within 16 px of the left or right edge
        // and more than 16 px from both the top and the bottom.
        const bool nearSide = trayIcon.left() - screen.left() < gap * 4 || screen.right() - trayIcon.right() < gap * 4;
        const bool verticalPanel =
            nearSide && trayIcon.top() - screen.top() > gap * 4 && screen.bottom() - trayIcon.bottom() > gap * 4;
        if (verticalPanel) {
            const bool left = c.x() < screen.center().x();
            at.setX(left ? trayIcon.right() + gap : trayIcon.left() - gap - popup.width());
            at.setY(c.y() - popup.height() / 2);
        } else {
            at.setX(c.x() - popup.width() / 2);
            at.setY(top ? trayIcon.bottom() + gap : trayIcon.top() - gap - popup.height());
        }
    } else {
        const bool top = pointer.y() < screen.center().y();
        at.setX(pointer.x() - popup.width() / 2);
        at.setY(top ? pointer.y() + gap : pointer.y() - gap - popup.height());
    }
    // QRect::right() is left + width − 1, hence the + 1. For example, on a screen spanning
    // 0..1919, a 300 px popup may start at x 1620 at most.
    at.setX(clampInto(at.x(), screen.left(), screen.right() - popup.width() + 1));
    at.setY(clampInto(at.y(), screen.top(), screen.bottom() - popup.height() + 1));
    return QRect(at, popup);
}

} // namespace talvora::ui
