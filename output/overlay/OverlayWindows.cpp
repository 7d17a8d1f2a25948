/*
 * Implements the two overlay windows that the manager fills and positions. A RoundedOverlayWindow
 * is made frameless and non-activating; when the platform supplies an overlay surface, the widget
 * is never mapped and instead renders itself into an image at the surface's scale and at its own
 * opacity. That image is pushed to the surface on show and on move, and withdrawn on hide. Without
 * a surface, setShapedCorners can mask the widget to its rounded rectangle, and resizeTo keeps the
 * mask in step. The bubble lays out an optional elided hint above wrapped text that shrinks until
 * it fits, while the toast elides one line beside a painted sparkle.
 */
#include "output/overlay/OverlayWindows.h"

#include "platform/Platform.h"

#include <QFontMetrics>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QRegion>
#include <QScreen>

#include <algorithm>
#include <limits>

namespace talvora {

// Together these keep the window frameless and on top, never activated or focused, with input
// passing through it; the translucent background lets paintEvent's rounded fill decide which
// pixels show.
void makeFloatingNonActivating(QWidget* w) {
    w->setWindowFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::WindowDoesNotAcceptFocus |
                      Qt::WindowTransparentForInput | Qt::NoDropShadowWindowHint);
    w->setAttribute(Qt::WA_ShowWithoutActivating);
    w->setAttribute(Qt::WA_TransparentForMouseEvents);
    w->setAttribute(Qt::WA_TranslucentBackground);
    w->setFocusPolicy(Qt::NoFocus);
}

namespace {
QFont uiFont(int pixelSize, QFont::Weight weight) {
    QFont f;
    f.setPixelSize(pixelSize);
    f.setWeight(weight);
    return f;
}
// Transcripts are shown as they are: a label would otherwise render "<b>" in them as markup.
QLabel* plainLabel(QWidget* parent) {
    auto* label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);
    return label;
}
} // namespace

RoundedOverlayWindow::RoundedOverlayWindow(int cornerRadius)
    : radius_(cornerRadius), surface_(platform().overlaySurface()) {
    makeFloatingNonActivating(this);
    // With a surface the widget still lays out and still gets show, hide and move events, but
    // stays off screen; present() shows its picture on the layer instead.
    if (surface_) setAttribute(Qt::WA_DontShowOnScreen);
}

RoundedOverlayWindow::~RoundedOverlayWindow() = default;

QImage RoundedOverlayWindow::picture() {
    // As many pixels per logical pixel as the output shows, so a scaled output shows it sharp.
    const int scale = std::max(1, surface_ ? surface_->scale() : 1);
    QImage drawn(size() * scale, QImage::Format_ARGB32_Premultiplied);
    drawn.setDevicePixelRatio(scale);
    drawn.fill(Qt::transparent);
    // render draws the widget and its labels but does not apply windowOpacity, so a second pass
    // below applies it.
    render(&drawn, QPoint(), QRegion(), QWidget::DrawChildren);
    const double opacity = windowOpacity();
    // Below full opacity, the drawn image is painted onto a fresh transparent one with the
    // painter's opacity, clamped at 0.
    if (opacity >= 1.0) return drawn;
    QImage faded(size() * scale, QImage::Format_ARGB32_Premultiplied);
    faded.setDevicePixelRatio(scale);
    faded.fill(Qt::transparent);
    QPainter p(&faded);
    p.setOpacity(std::max(0.0, opacity));
    p.drawImage(0, 0, drawn);
    return faded;
}

void RoundedOverlayWindow::present() {
    if (!surface_ || !isVisible()) return;
    QScreen* s = screen();
    // The layer gets the offset from the screen's top edge; with no screen, the global y is used
    // as is.
    const int top = y() - (s ? s->geometry().top() : 0);
    surface_->show(picture(), top);
}

void RoundedOverlayWindow::showEvent(QShowEvent* e) {
    QWidget::showEvent(e);
    present();
}

void RoundedOverlayWindow::hideEvent(QHideEvent* e) {
    QWidget::hideEvent(e);
    if (surface_) surface_->hide();
}

void RoundedOverlayWindow::moveEvent(QMoveEvent* e) {
    QWidget::moveEvent(e);
    present();
}

void RoundedOverlayWindow::setShapedCorners(bool shaped) {
    // On the overlay layer the compositor blends the rounded picture itself.
    if (surface_) shaped = false;
    if (shaped == shaped_) return;
    shaped_ = shaped;
    updateShape();
}

void RoundedOverlayWindow::resizeTo(int width, int height) {
    const bool changed = size() != QSize(width, height);
    resize(width, height);
    // The mask is rebuilt only when the size really changes, which avoids polygonising the path on
    // every call with the same size.
    if (changed) updateShape();
}

void RoundedOverlayWindow::updateShape() {
    if (!shaped_) {
        clearMask();
        return;
    }
    QPainterPath path;
    path.addRoundedRect(QRectF(QPointF(0, 0), QSizeF(size())), radius_, radius_);
    // A QRegion mask is pixel-exact, so the cut corners are hard-edged rather than antialiased.
    setMask(QRegion(path.toFillPolygon().toPolygon()));
}

OverlayBubbleWindow::OverlayBubbleWindow() : RoundedOverlayWindow(18) {
    setWindowTitle(QStringLiteral("Talvora overlay"));
    hint_ = plainLabel(this);
    hint_->setFont(uiFont(13, QFont::Medium));
    hint_->setStyleSheet(QStringLiteral("color: rgba(255,255,255,158); background: transparent;"));
    hint_->hide();
    text_ = plainLabel(this);
    text_->setStyleSheet(QStringLiteral("background: transparent;"));
    resize(240, 40);
}

void OverlayBubbleWindow::setContent(const QString& text, const QColor& color, int pointSize, const QString& hint,
                                     overlay::KeptPart kept, QSize maxSize) {
    // Each of these restyles the label: only what changed is set (a preview's every new text would
    // otherwise pay for it again).
    QFont font = uiFont(pointSize, QFont::DemiBold);
    if (text_->font() != font) text_->setFont(font);
    QPalette pal = text_->palette();
    if (pal.color(QPalette::WindowText) != color) {
        pal.setColor(QPalette::WindowText, color);
        text_->setPalette(pal);
    }
    const QString sheet = QStringLiteral("background: transparent; color: %1;").arg(color.name());
    if (text_->styleSheet() != sheet) text_->setStyleSheet(sheet);

    // Lines are at most wrapWidth wide, and narrower where the screen leaves less room.
    const int maxWidth = maxSize.width();
    // There are 18 px of padding on each side; for example, a maxSize width of 700 gives min(980,
    // 664) = 664, and a tiny width still gives at least 1.
    const int lineWidth = std::max(1, std::min(wrapWidth, maxWidth - 36));
    int top = 15;
    int width = std::min(minWidth, maxWidth);
    if (!hint.isEmpty()) {
        const QFontMetrics hm(hint_->font());
        const QString shown = hm.elidedText(hint, Qt::ElideRight, lineWidth);
        hint_->setText(shown);
        const int hintW = hm.horizontalAdvance(shown);
        // The hint sits at (18,10), and the text starts 4 px below it; for example, a hint 16 px
        // high moves the text top from 15 to 30.
        hint_->setGeometry(18, 10, hintW + 2, hm.height());
        hint_->show();
        top = 10 + hm.height() + 4;
        width = std::max(width, hintW + 36);
    } else {
        hint_->clear();
        hint_->hide();
    }

    // The label shows the lines broken here, measured as it stacks them; a text taller than the
    // room below the hint keeps fewer lines, cut as `kept` says.
    const QFontMetrics fm(text_->font());
    const auto blockSize = [&](const QStringList& lines) {
        // The huge rectangle keeps boundingRect from clipping, so the size is that of all lines
        // stacked exactly as the label will draw them.
        return fm.boundingRect(QRect(0, 0, 1 << 20, 1 << 20), Qt::AlignLeft | Qt::AlignTop, lines.join(u'\n')).size();
    };
    // Room is what is left under the top offset less 14 px of bottom padding; it may be zero or
    // negative.
    const int room = maxSize.height() - top - 14;
    QStringList lines = overlay::wrappedLines(text, text_->font(), lineWidth, std::numeric_limits<int>::max(), kept);
    QSize block = blockSize(lines);
    while (block.height() > room && lines.size() > 1) {
        const int fitting =
            std::clamp(int(qint64(lines.size()) * std::max(room, 0) / block.height()), 1, int(lines.size()) - 1);
        lines = overlay::wrappedLines(text, text_->font(), lineWidth, fitting, kept);
        block = blockSize(lines);
    }
    text_->setText(lines.join(u'\n'));
    // An empty text still reserves one line's height.
    const int textH = std::max(block.height(), fm.height());
    width = std::max(width, block.width() + 36);
    text_->setGeometry(18, top, width - 36, textH);
    resizeTo(width, top + textH + 14);
}

void OverlayBubbleWindow::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    path.addRoundedRect(rect(), cornerRadius(), cornerRadius());
    // The outside of the rounded path stays transparent thanks to WA_TranslucentBackground; the
    // fill itself is near-opaque black.
    p.fillPath(path, QColor(0, 0, 0, 230));
}

OverlayToastWindow::OverlayToastWindow() : RoundedOverlayWindow(10) {
    setWindowTitle(QStringLiteral("Talvora action"));
    text_ = plainLabel(this);
    text_->setFont(uiFont(12, QFont::Medium));
    text_->setStyleSheet(QStringLiteral("color: rgb(209,173,255); background: transparent;"));
    resize(200, 32);
}

void OverlayToastWindow::setText(const QString& text) {
    const QFontMetrics fm(text_->font());
    // The start of the text is kept first, and then the result is elided on the right at 600 px.
    const QString shown = fm.elidedText(overlay::shownPart(text, overlay::KeptPart::start), Qt::ElideRight, 600);
    text_->setText(shown);
    const int textW = fm.horizontalAdvance(shown) + 2;
    const int h = fm.height() + 12;
    // icon: 10 from the edge, 14 wide, 5 before the text; 10 after the text
    text_->setGeometry(10 + 14 + 5, 6, textW, fm.height());
    // For example, text 80 px wide gives 29 + 80 + 10 = 119, which is raised to minWidth 120; the
    // height is never below 20.
    resizeTo(std::max(minWidth, 10 + 14 + 5 + textW + 10), std::max(h, 20));
}

void OverlayToastWindow::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    path.addRoundedRect(rect(), cornerRadius(), cornerRadius());
    p.fillPath(path, QColor::fromRgbF(0.22f, 0.12f, 0.32f, 0.92f));
    // a small four-point sparkle as the icon
    const QPointF c(10 + 7, height() / 2.0);
    QPainterPath star;
    star.moveTo(c.x(), c.y() - 7);
    star.quadTo(c, QPointF(c.x() + 7, c.y()));
    star.quadTo(c, QPointF(c.x(), c.y() + 7));
    star.quadTo(c, QPointF(c.x() - 7, c.y()));
    star.quadTo(c, QPointF(c.x(), c.y() - 7));
    p.fillPath(star, QColor::fromRgbF(0.72f, 0.55f, 1.0f));
}

} // namespace talvora
