#pragma once
// Short texts for the user without taking the keyboard focus: a dark bubble centred on the screen
// under the pointer (live preview, hold results, rewrite progress) and a small toast just above it
// for voice-action feedback. show/hide/showActionToast may be called from any thread; the work runs
// on the main thread in call order.

#include "base/Lifetime.h"
#include "output/overlay/OverlayKind.h"

#include <QString>
#include <deque>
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
    // Builds the bubble ahead of its first show, so that a hold's first "Listening..." only puts
    // it on the screen: its window exists on the display, its fonts and style are loaded.
    void prepare();
    void showActionToast(const std::string& text);

    // The bubble of a hold that records. While a hold holds it, only the hold's own texts
    // (showForHold) reach it: every other text waits, and a hide only drops a waiting progress
    // text. Once the hold lets go, the texts that waited show in the order they came, each
    // outcome (a text that hides itself) for its whole time before the next one, and texts that
    // come meanwhile join them. A progress text followed by another text while waiting is dropped.
    void holdTakesBubble();
    void showForHold(const std::string& text, OverlayKind kind, bool showPreviewHint,
                     const std::optional<std::string>& tipText);
    // `hide`: the hold leaves nothing of its own (a discarded hold): the bubble goes unless a
    // waiting text takes it.
    void holdLeavesBubble(bool hide);

    // Written by the controller (main thread).
    OverlayPlacement placement = OverlayPlacement::centered;
    std::string previewHintText = "Release Right Option to Insert";
    std::optional<pid_t> targetPID;

    // State, for views and tests.
    bool isHiding() const { return isHiding_; }
    bool isActionHiding() const { return isActionHiding_; }
    bool heldByHold() const { return heldByHold_; }
    size_t waitingTexts() const { return waiting_.size(); }
    bool bubbleVisible() const;
    bool toastVisible() const;
    OverlayBubbleWindow* bubbleWindow() const { return panel_.get(); }
    OverlayToastWindow* toastWindow() const { return actionPanel_.get(); }

private:
    struct Request {
        QString text;
        OverlayKind kind;
        bool autoHide;
        bool showPreviewHint;
        QString tip;
    };
    // Everyone's texts but the hold's: shown now, or waiting for the hold and the texts before.
    void requestOnMain(Request request);
    void requestHideOnMain();
    void showNextWaiting();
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
    bool heldByHold_ = false;
    std::deque<Request> waiting_;
    std::unique_ptr<Timer> waitingShownTimer_; // a waiting outcome is up for its time
    Lifetime lifetime_;
};

} // namespace talvora
