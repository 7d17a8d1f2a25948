#pragma once
// Short texts for the user without taking the keyboard focus: a dark bubble centred on the screen
// under the pointer (live preview, hold results, rewrite progress) and a small toast just above it
// for voice-action feedback. show/hide/showActionToast may be called from any thread; the work runs
// on the main thread in call order.

#include "base/Lifetime.h"
#include "output/overlay/OverlayKind.h"

#include <QString>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>

class QPropertyAnimation;
class QScreen;

namespace talvora {

class Clock;
class Timer;
class OverlayBubbleWindow;
class OverlayToastWindow;

enum class OverlayPlacement { inlinePlacement, centered };

std::string rawValue(OverlayPlacement placement); // "inline", "centered"

class OverlayManager {
public:
    static constexpr double autoHideSeconds = 0.9;
    static constexpr double toastSeconds = 1.5;
    static constexpr double fadeInSeconds = 0.14;
    static constexpr double fadeOutSeconds = 0.26;

    static OverlayManager& shared();
    explicit OverlayManager(Clock& clock);
    ~OverlayManager();

    void show(const std::string& text, OverlayKind kind, bool autoHide, bool showPreviewHint,
              const std::optional<std::string>& tipText);
    void hide();
    void showActionToast(const std::string& text);

    // Written by the controller (main thread).
    OverlayPlacement placement = OverlayPlacement::centered;
    std::string previewHintText = "Release Right Option to Insert";
    std::optional<pid_t> targetPID;

    // State, for views and tests.
    bool isHiding() const { return isHiding_; }
    bool isActionHiding() const { return isActionHiding_; }
    bool bubbleVisible() const;
    bool toastVisible() const;
    OverlayBubbleWindow* bubbleWindow() const { return panel_.get(); }
    OverlayToastWindow* toastWindow() const { return actionPanel_.get(); }

private:
    void showOnMain(const QString& text, OverlayKind kind, bool autoHide, bool showPreviewHint, const QString& tip);
    void hideOnMain();
    void showToastOnMain(const QString& text);
    void hideToastOnMain();
    void ensurePanel();
    void ensureActionPanel();
    QScreen* bubbleScreen() const;
    void positionPanel(QScreen* screen);
    void positionActionPanel();
    void stopBubbleFade();
    void stopToastFade();

    Clock& clock_;
    std::unique_ptr<OverlayBubbleWindow> panel_;
    std::unique_ptr<OverlayToastWindow> actionPanel_;
    std::unique_ptr<Timer> hideTimer_, fadeTimer_, actionHideTimer_, actionFadeTimer_;
    QPropertyAnimation* bubbleAnim_ = nullptr;
    QPropertyAnimation* toastAnim_ = nullptr;
    bool isHiding_ = false;
    bool isActionHiding_ = false;
    Lifetime lifetime_;
};

} // namespace talvora
