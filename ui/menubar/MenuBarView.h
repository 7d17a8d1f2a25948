#pragma once
// The tray's popup window: the setup banner while something blocks dictation, the hold-key
// illustration beside the scene menu, the settings and quit buttons and the three mode switches
// ("Push to Talk", "Smart Rewrite", "Background"), then the recent transcripts. It changes state
// only through the controller's operations, and opens the setup window by itself 0.15 s after it
// finds a problem, once per problem.

#include "ui/menubar/SetupOpener.h"

#include <QWidget>

#include <functional>

class QLabel;
class QToolButton;

namespace talvora {
class AppState;
class Clock;
class PermissionManager;
} // namespace talvora

namespace talvora::ui {

class Card;
class LockableRow;
class RecentsSection;
class ToggleSwitch;

class MenuBarView : public QWidget {
    Q_OBJECT
public:
    static constexpr double setupDelaySeconds = 0.15;
    static constexpr int panelWidth = 360;
    // The narrowest the control column is; at larger fonts it widens to fit its one-line parts.
    static constexpr int controlColumnWidth = 182;
    // The widest the active scene's name is drawn in the scene menu's button, at the default font;
    // at a larger font it grows with the font's characters.
    static constexpr int sceneNameWidth = 60;

    // openWindow(id) opens "onboarding" or "settings"; quit ends the application (after shutdown).
    MenuBarView(AppState& app, PermissionManager& permissions, std::function<void(const QString&)> openWindow,
                Clock& clock, QWidget* parent = nullptr);
    ~MenuBarView() override;

    // What the window does each time it is shown (also run by showEvent).
    void appeared();
    void maybeOpenOnboarding();
    bool presentedForCurrentIssue() const { return opener_.presentedForCurrentIssue(); }
    // Redraws the controls from the state.
    void sync();
    // The tallest the window may be (the screen's work area it opens in): the recents list gives up
    // height, and scrolls, so that the window never grows past it.
    void setHeightLimit(int pixels);
    int heightLimit() const { return heightLimit_; }

    // For the application entry: what the quit button runs instead of logging, shutting down and quitting.
    std::function<void()> terminate;

    // Reachable pieces for tests.
    Card* banner() const { return banner_; }
    // The engine's failure text under the banner's title (hidden unless the engine failed).
    QLabel* bannerDetail() const { return bannerDetail_; }
    LockableRow* pushToTalkRow() const { return pushRow_; }
    LockableRow* backgroundRow() const { return backgroundRow_; }
    ToggleSwitch* pushToTalkSwitch() const { return pushSwitch_; }
    ToggleSwitch* smartRewriteSwitch() const { return smartSwitch_; }
    ToggleSwitch* backgroundSwitch() const { return backgroundSwitch_; }
    QLabel* pushToTalkSubtitle() const { return pushSubtitle_; }
    QLabel* backgroundSubtitle() const { return backgroundSubtitle_; }
    QToolButton* sceneMenuButton() const { return sceneButton_; }
    QToolButton* quitButton() const { return quitButton_; }
    QToolButton* settingsButton() const { return settingsButton_; }
    RecentsSection* recents() const { return recents_; }

protected:
    bool event(QEvent* e) override;
    void showEvent(QShowEvent* e) override;
    void resizeEvent(QResizeEvent* e) override;

private:
    SetupInputs inputs() const;
    // The width the active scene's name may take at the button's font.
    int sceneNameLimit() const;
    void buildSceneMenu();
    void quit();
    // Bounds the recents area by what the height limit leaves beside the rest of the window.
    void fitHeight();
    // A window the user opened from the popup: the popup closes first.
    void openFromUser(const QString& id);

    AppState& app_;
    PermissionManager& permissions_;
    std::function<void(const QString&)> openWindow_;
    SetupOpener opener_;
    bool anyCached_ = false;
    int heightLimit_ = 0; // none while 0

    Card* banner_ = nullptr;
    QLabel* bannerDetail_ = nullptr;
    QToolButton* sceneButton_ = nullptr;
    QToolButton* settingsButton_ = nullptr;
    QToolButton* quitButton_ = nullptr;
    LockableRow* pushRow_ = nullptr;
    LockableRow* backgroundRow_ = nullptr;
    ToggleSwitch* pushSwitch_ = nullptr;
    ToggleSwitch* smartSwitch_ = nullptr;
    ToggleSwitch* backgroundSwitch_ = nullptr;
    QLabel* pushSubtitle_ = nullptr;
    QLabel* backgroundSubtitle_ = nullptr;
    RecentsSection* recents_ = nullptr;
};

} // namespace talvora::ui
