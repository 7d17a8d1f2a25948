/*
 * Shows a picture in a frameless, always-on-top, input-transparent Qt window. The window is
 * centred horizontally on the primary screen and placed a given distance below its top. It is
 * created on the first show and reused for later ones, and hide only hides it. Only the xcb
 * platform is served: on any other platform, show returns false and creates nothing.
 */
#include "platform/x11/XWaylandOverlaySurface.h"

#include <QGuiApplication>
#include <QPainter>
#include <QRasterWindow>
#include <QScreen>

namespace talvora::x11 {

class XWaylandOverlaySurface::Window : public QRasterWindow {
public:
    Window() {
        setFlags(Qt::ToolTip | Qt::FramelessWindowHint | Qt::X11BypassWindowManagerHint | Qt::WindowStaysOnTopHint |
                 Qt::WindowDoesNotAcceptFocus | Qt::WindowTransparentForInput | Qt::NoDropShadowWindowHint);
        QSurfaceFormat format;
        format.setAlphaBufferSize(8);
        setFormat(format);
    }
    void setPicture(const QImage& image) {
        picture_ = image;
        update();
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        // Source composition replaces pixels instead of blending them. The transparent fill
        // therefore clears the previous picture, and the image's own alpha reaches the screen
        // unchanged.
        p.setCompositionMode(QPainter::CompositionMode_Source);
        p.fillRect(QRect(QPoint(), size()), Qt::transparent);
        p.drawImage(QRect(QPoint(), size()), picture_);
    }

private:
    QImage picture_;
};

XWaylandOverlaySurface::XWaylandOverlaySurface() = default;

XWaylandOverlaySurface::~XWaylandOverlaySurface() = default;

bool XWaylandOverlaySurface::show(const QImage& image, int top) {
    if (image.isNull() || QGuiApplication::platformName() != QLatin1String("xcb")) return false;
    if (!window_) window_ = std::make_unique<Window>();
    QScreen* screen = QGuiApplication::primaryScreen();
    if (!screen) return false;
    // The window size is in device-independent pixels: a 400x80 image at ratio 2 gives a 200x40
    // window.
    const QSize size = (QSizeF(image.size()) / image.devicePixelRatio()).toSize();
    const QRect area = screen->geometry();
    window_->setPicture(image);
    window_->setGeometry(QRect(QPoint(area.left() + (area.width() - size.width()) / 2, area.top() + top), size));
    window_->show();
    return true;
}

void XWaylandOverlaySurface::hide() {
    if (window_) window_->hide();
}

bool XWaylandOverlaySurface::isShown() const { return window_ && window_->isVisible(); }

} // namespace talvora::x11
