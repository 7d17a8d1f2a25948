#pragma once
// The setup window's content ("onboarding"): a header, two steps (the speech model and Smart
// Rewrite; the permissions) and a footer with Back, the step dots and Next, then Continue once all
// three accesses are there or Finish Anyway while one is missing (the accesses are checked every 2 s
// while the window is open, so nothing needs a restart to be seen). Each time the window is shown it
// opens on step 1 with the controller's current model chosen, refreshes the permissions, polls them
// while it stays open, refreshes the cache state and downloads the chosen model if it is missing.

#include <QWidget>

#include <functional>
#include <optional>
#include <string>

class QLabel;
class QPushButton;
class QStackedWidget;

namespace talvora {
class AppState;
class PermissionManager;
} // namespace talvora

namespace talvora::ui {

class PermissionStep;
class SpeechModelStep;
class StepDots;

class OnboardingView : public QWidget {
    Q_OBJECT
public:
    static constexpr int contentWidth = 460;
    static constexpr int contentHeight = 580;

    OnboardingView(AppState& appState, PermissionManager& permissions,
                   std::function<void(const QString& windowId)> openWindow, QWidget* parent = nullptr);
    ~OnboardingView() override;

    // Called once setup finishes (Continue, Finish Anyway).
    void setOnComplete(std::function<void()> onComplete) { onComplete_ = std::move(onComplete); }

    int currentStep() const { return currentStep_; }
    const std::string& selectedModelKey() const { return selectedModelKey_; }
    void selectModel(const std::string& key);
    bool requiredPermissionsGranted() const;
    bool canAdvanceFromStep1() const;

    SpeechModelStep* modelStep() const { return modelStep_; }
    PermissionStep* permissionStep() const { return permissionStep_; }
    QLabel* subtitleLabel() const { return subtitle_; }
    QLabel* holdKeyNoteLabel() const { return holdKeyNote_; }
    QPushButton* backButton() const { return back_; }
    QPushButton* nextButton() const { return next_; }
    QPushButton* continueButton() const { return continue_; }
    // Finishes setup with an access still missing.
    QPushButton* finishAnywayButton() const { return finishAnyway_; }

protected:
    void showEvent(QShowEvent* e) override;
    void hideEvent(QHideEvent* e) override;

private:
    void setStep(int step);
    void updateFooter();
    void permissionsChanged();
    void startStep1ModelDownloadIfNeeded();
    void forgetWizardDownload();
    void followWizardDownload();
    void completeOnboarding();
    void finishAnyway();

    AppState& app_;
    PermissionManager& permissions_;
    std::function<void(const QString&)> openWindow_;
    std::function<void()> onComplete_;

    int currentStep_ = 1;
    std::string selectedModelKey_;
    // The download this window asked for while it is shown and that download lasts; a pick of
    // another model pauses it. Listed: the controller has started it.
    std::optional<std::string> wizardDownloadKey_;
    bool wizardDownloadListed_ = false;
    bool lastGranted_ = false;
    bool polling_ = false;

    QLabel* subtitle_;
    QLabel* holdKeyNote_ = nullptr; // the hold key types characters on this layout
    QStackedWidget* steps_;
    SpeechModelStep* modelStep_;
    PermissionStep* permissionStep_;
    QPushButton* back_;
    StepDots* dots_;
    QPushButton* next_;
    QPushButton* continue_;
    QPushButton* finishAnyway_;
};

} // namespace talvora::ui
