#include "output/overlay/OverlayLayout.h"

#include <cmath>

namespace talvora::overlay {

int textPointSize(int n) {
    if (n <= 220) return 36;
    if (n <= 420) return 32;
    if (n <= 700) return 28;
    return 24;
}

int screenIndexForPoint(const std::vector<QRect>& frames, QPoint point) {
    for (size_t i = 0; i < frames.size(); ++i)
        if (frames[i].contains(point)) return int(i);
    return -1;
}

QPoint centeredOrigin(const QRect& area, QSize size) {
    const double cx = area.x() + area.width() / 2.0;
    const double cy = area.y() + area.height() / 2.0;
    return QPoint(int(std::round(cx - size.width() / 2.0)), int(std::round(cy - size.height() / 2.0)));
}

} // namespace talvora::overlay
