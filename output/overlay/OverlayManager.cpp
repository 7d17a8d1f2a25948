#include "output/overlay/OverlayManager.h"

#include "base/Clock.h"
#include "base/MainThread.h"
#include "output/overlay/OverlayLayout.h"
#include "output/overlay/OverlayWindows.h"
#include "platform/Platform.h"

#include <QCursor>
#include <QGuiApplication>
#include <QPropertyAnimation>
#include <QScreen>

#include <algorithm>
#include <limits>

namespace talvora {

std::string rawValue(OverlayPlacement placement) {
    return placement == OverlayPlacement::centered ? "centered" : "inline";
}

namespace {
QScreen* screenForPoint(QPoint p) {
    const auto screens = QGuiApplication::screens();
    std::vector<QRect> frames;
    for (QScreen* s : screens) frames.push_back(s->geometry());
    int i = overlay::screenIndexForPoint(frames, p);
    return i >= 0 ? screens[i] : nullptr;
}

// Asked each time a window appears: a compositing manager may start or stop meanwhile.
bool compositingManagerRuns() { return platform().displayCapabilities().compositingManager; }

void fade(QPropertyAnimation*& anim, QWidget* w, double to, double seconds, QEasingCurve::Type curve) {
    if (!anim) {
        anim = new QPropertyAnimation(w, "windowOpacity", w);
        // On the desktop's overlay layer every step of the fade is a new picture.
        if (auto* rounded = dynamic_cast<RoundedOverlayWindow*>(w); rounded && rounded->onOverlayLayer())
            QObject::connect(anim, &QVariantAnimation::valueChanged, rounded, [rounded] { rounded->present(); });
    }
    anim->stop();
    anim->setStartValue(w->windowOpacity());
    anim->setEndValue(to);
    anim->setDuration(int(seconds * 1000));
    anim->setEasingCurve(curve);
    anim->start();
}
} // namespace

OverlayManager& OverlayManager::shared() {
    static OverlayManager* instance = new OverlayManager(Clock::system());
    return *instance;
}

OverlayManager::OverlayManager(Clock& clock) : clock_(clock) {}
OverlayManager::~OverlayManager() = default;

bool OverlayManager::bubbleVisible() const { return panel_ && panel_->isVisible(); }
bool OverlayManager::toastVisible() const { return actionPanel_ && actionPanel_->isVisible(); }

void OverlayManager::show(const std::string& text, OverlayKind kind, bool autoHide, bool showPreviewHint,
                          const std::optional<std::string>& tipText) {
    Request r{QString::fromStdString(text), kind, autoHide, showPreviewHint, QString::fromStdString(tipText.value_or(""))};
    lifetime_.postToMain([=, this] { requestOnMain(r); });
}

void OverlayManager::hide() {
    lifetime_.postToMain([this] { requestHideOnMain(); });
}

void OverlayManager::holdTakesBubble() {
    lifetime_.postToMain([this] {
        heldByHold_ = true;
        // An earlier outcome on screen gives way; the ones still waiting stay for after the hold.
        waitingShownTimer_.reset();
    });
}

void OverlayManager::showForHold(const std::string& text, OverlayKind kind, bool showPreviewHint,
                                 const std::optional<std::string>& tipText) {
    QString t = QString::fromStdString(text), tip = QString::fromStdString(tipText.value_or(""));
    lifetime_.postToMain([=, this] { showOnMain(t, kind, false, showPreviewHint, tip); });
}

void OverlayManager::holdLeavesBubble(bool hide) {
    lifetime_.postToMain([this, hide] {
        if (!heldByHold_) return;
        heldByHold_ = false;
        if (!waiting_.empty())
            showNextWaiting();
        else if (hide)
            hideOnMain();
    });
}

void OverlayManager::requestOnMain(Request request) {
    if (!heldByHold_ && !waitingShownTimer_) {
        showOnMain(request.text, request.kind, request.autoHide, request.showPreviewHint, request.tip);
        return;
    }
    // A progress text ("Rewriting...", "Transcribing...") that something newer follows is over.
    if (!waiting_.empty() && !waiting_.back().autoHide) waiting_.pop_back();
    waiting_.push_back(std::move(request));
}

void OverlayManager::requestHideOnMain() {
    if (!heldByHold_ && !waitingShownTimer_) {
        hideOnMain();
        return;
    }
    // What the hide was for is a progress text that waits; the hold's bubble and the outcomes stay.
    if (!waiting_.empty() && !waiting_.back().autoHide) waiting_.pop_back();
}

void OverlayManager::showNextWaiting() {
    Request next = std::move(waiting_.front());
    waiting_.pop_front();
    // Its own hide is left to the timer below, which shows the next one in its place.
    showOnMain(next.text, next.kind, false, next.showPreviewHint, next.tip);
    if (!next.autoHide) return; // a progress text stays until the next text
    waitingShownTimer_ = clock_.singleShot(autoHideSeconds, lifetime_.guard([this] {
        waitingShownTimer_.reset();
        if (heldByHold_) return;
        if (!waiting_.empty())
            showNextWaiting();
        else
            hideOnMain();
    }));
}

void OverlayManager::showActionToast(const std::string& text) {
    if (text.empty()) return;
    QString t = QString::fromStdString(text);
    lifetime_.postToMain([=, this] { showToastOnMain(t); });
}

void OverlayManager::ensurePanel() {
    if (!panel_ && QGuiApplication::instance()) panel_ = std::make_unique<OverlayBubbleWindow>();
}

void OverlayManager::prepare() {
    lifetime_.postToMain([this] {
        ensurePanel();
        if (!panel_ || panel_->isVisible()) return;
        const QString first = QStringLiteral("Listening...");
        QScreen* screen = QGuiApplication::primaryScreen();
        if (!screen) return;
        panel_->setContent(first, QColor(Qt::white), overlay::textPointSize(overlay::characterCount(first)),
                           QString::fromStdString(previewHintText), overlay::KeptPart::end,
                           overlay::maxBubbleSize(screen->availableGeometry()));
        // Where the bubble is a window of its own, that window is made now (not shown).
        if (!panel_->onOverlayLayer()) panel_->winId();
    });
}

void OverlayManager::ensureActionPanel() {
    if (!actionPanel_ && QGuiApplication::instance()) actionPanel_ = std::make_unique<OverlayToastWindow>();
}

void OverlayManager::stopBubbleFade() {
    // A show during a fade-out takes the bubble back: the fade's end must not hide it.
    fadeTimer_.reset();
    if (bubbleAnim_) bubbleAnim_->stop();
    isHiding_ = false;
}

void OverlayManager::stopToastFade() {
    actionFadeTimer_.reset();
    if (toastAnim_) toastAnim_->stop();
    isActionHiding_ = false;
}

void OverlayManager::showOnMain(const QString& text, OverlayKind kind, bool autoHide, bool showPreviewHint,
                                const QString& tip) {
    ensurePanel();
    if (!panel_) return;
    const bool wasFading = isHiding_;
    stopBubbleFade();
    const bool wasShowing = panel_->isVisible() && !wasFading;

    QString hint;
    const QString trimmedTip = tip.trimmed();
    if (!trimmedTip.isEmpty())
        hint = trimmedTip;
    else if (kind == OverlayKind::preview && showPreviewHint)
        hint = QString::fromStdString(previewHintText);
    const QColor color = kind == OverlayKind::error ? QColor(255, 204, 0) : QColor(Qt::white);
    if (!panel_->isVisible()) panel_->setShapedCorners(!compositingManagerRuns());
    // The bubble fits the work area of the screen it goes on; a preview that outgrows it keeps its
    // newest words, any other text its beginning.
    QScreen* screen = bubbleScreen();
    const QSize room = screen ? overlay::maxBubbleSize(screen->availableGeometry())
                              : QSize(OverlayBubbleWindow::wrapWidth + 36, std::numeric_limits<int>::max() / 2);
    panel_->setContent(text, color, overlay::textPointSize(overlay::characterCount(text)), hint,
                       kind == OverlayKind::preview ? overlay::KeptPart::end : overlay::KeptPart::start, room);

    if (!panel_->isVisible()) panel_->setWindowOpacity(0.0);
    if (screen) positionPanel(screen);
    if (wasShowing || wasFading) // a show during a fade-out takes it back to full opacity at once
        panel_->setWindowOpacity(1.0);
    else
        fade(bubbleAnim_, panel_.get(), 1.0, fadeInSeconds, QEasingCurve::OutCubic);
    panel_->present();

    hideTimer_.reset();
    if (autoHide) {
        hideTimer_ = clock_.singleShot(autoHideSeconds, lifetime_.guard([this] { hideOnMain(); }));
    }
}

QScreen* OverlayManager::bubbleScreen() const {
    // A showing bubble stays on its screen; otherwise it opens on the screen under the pointer.
    const QPoint ref = panel_->isVisible() ? panel_->geometry().center() : QCursor::pos();
    QScreen* screen = screenForPoint(ref);
    return screen ? screen : QGuiApplication::primaryScreen();
}

void OverlayManager::positionPanel(QScreen* screen) {
    panel_->move(overlay::centeredOrigin(screen->availableGeometry(), panel_->size()));
    if (!panel_->isVisible()) panel_->show();
    panel_->raise();
    // A toast already up keeps its place above the bubble, which may have grown or just appeared,
    // and stays in front of it.
    if (actionPanel_ && actionPanel_->isVisible()) positionActionPanel();
}

void OverlayManager::hideOnMain() {
    hideTimer_.reset();
    if (!panel_ || !panel_->isVisible() || isHiding_) return;
    isHiding_ = true;
    fade(bubbleAnim_, panel_.get(), 0.0, fadeOutSeconds, QEasingCurve::InOutQuad);
    fadeTimer_ = clock_.singleShot(fadeOutSeconds, lifetime_.guard([this] {
        if (!isHiding_) return;
        if (bubbleAnim_) bubbleAnim_->stop();
        panel_->hide();
        panel_->setWindowOpacity(1.0);
        isHiding_ = false;
    }));
}

void OverlayManager::showToastOnMain(const QString& text) {
    ensureActionPanel();
    if (!actionPanel_) return;
    const bool wasFading = isActionHiding_;
    stopToastFade();
    const bool wasShowing = actionPanel_->isVisible() && !wasFading;
    if (!actionPanel_->isVisible()) actionPanel_->setShapedCorners(!compositingManagerRuns());
    actionPanel_->setText(text);
    if (!actionPanel_->isVisible()) actionPanel_->setWindowOpacity(0.0);
    positionActionPanel();
    if (wasShowing || wasFading)
        actionPanel_->setWindowOpacity(1.0);
    else
        fade(toastAnim_, actionPanel_.get(), 1.0, fadeInSeconds, QEasingCurve::OutCubic);
    actionPanel_->present();

    actionHideTimer_.reset();
    actionHideTimer_ = clock_.singleShot(toastSeconds, lifetime_.guard([this] { hideToastOnMain(); }));
}

void OverlayManager::positionActionPanel() {
    QScreen* screen = nullptr;
    const bool bubbleUp = panel_ && panel_->isVisible();
    if (bubbleUp) {
        screen = screenForPoint(panel_->geometry().center());
        if (!screen) return;
    } else {
        screen = screenForPoint(QCursor::pos());
        if (!screen) screen = QGuiApplication::primaryScreen();
        if (!screen) return;
    }
    const QRect area = screen->availableGeometry();
    const QSize size = actionPanel_->size();
    const int x = overlay::centeredOrigin(area, size).x();
    // Bottom edge 8 above the bubble's top, or 8 above the area's middle.
    const int bottom = bubbleUp ? panel_->geometry().top() - 8 : int(std::lround(area.y() + area.height() / 2.0)) - 8;
    // Above a bubble as tall as the work area, the toast stays inside the area (over the bubble's top).
    actionPanel_->move(x, std::max(area.top(), bottom - size.height()));
    if (!actionPanel_->isVisible()) actionPanel_->show();
    actionPanel_->raise();
}

void OverlayManager::hideToastOnMain() {
    actionHideTimer_.reset();
    if (!actionPanel_ || !actionPanel_->isVisible() || isActionHiding_) return;
    isActionHiding_ = true;
    fade(toastAnim_, actionPanel_.get(), 0.0, fadeOutSeconds, QEasingCurve::InOutQuad);
    actionFadeTimer_ = clock_.singleShot(fadeOutSeconds, lifetime_.guard([this] {
        if (!isActionHiding_) return;
        if (toastAnim_) toastAnim_->stop();
        actionPanel_->hide();
        actionPanel_->setWindowOpacity(1.0);
        isActionHiding_ = false;
    }));
}

} // namespace talvora
