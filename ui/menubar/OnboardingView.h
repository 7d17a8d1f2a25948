#pragma once
// The setup window's content ("onboarding"): a header, two steps (the speech model and Smart
// Rewrite; the permissions) and a footer with Back, the step dots and Next, then Continue once all
// three permissions are granted or Restart while one is missing. Each time the window is shown it
// opens on step 1 with the controller's current model chosen, refreshes the permissions, polls them
// while it stays open, refreshes the cache state and downloads the chosen model if it is missing.

#include "ui/menubar/AppRelaunch.h"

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

    // Called once setup finishes (Continue, Restart).
    void setOnComplete(std::function<void()> onComplete) { onComplete_ = std::move(onComplete); }
    // How Restart starts the new instance and ends this one (tests replace both).
    void setProcessStarter(ProcessStarter starter) { starter_ = std::move(starter); }
    void setQuitApplication(std::function<void()> quit) { quit_ = std::move(quit); }

    int currentStep() const { return currentStep_; }
    const std::string& selectedModelKey() const { return selectedModelKey_; }
    void selectModel(const std::string& key);
    bool requiredPermissionsGranted() const;
    bool canAdvanceFromStep1() const;

    SpeechModelStep* modelStep() const { return modelStep_; }
    PermissionStep* permissionStep() const { return permissionStep_; }
    QLabel* subtitleLabel() const { return subtitle_; }
    QPushButton* backButton() const { return back_; }
    QPushButton* nextButton() const { return next_; }
    QPushButton* continueButton() const { return continue_; }
    QPushButton* restartButton() const { return restart_; }
    QLabel* restartFailureLabel() const { return restartFailure_; }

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
    void restartApp();

    AppState& app_;
    PermissionManager& permissions_;
    std::function<void(const QString&)> openWindow_;
    std::function<void()> onComplete_;
    ProcessStarter starter_ = detachedProcessStarter();
    std::function<void()> quit_;

    int currentStep_ = 1;
    std::string selectedModelKey_;
    // The download this window asked for while it is shown and that download lasts; a pick of
    // another model pauses it. Listed: the controller has started it.
    std::optional<std::string> wizardDownloadKey_;
    bool wizardDownloadListed_ = false;
    bool lastGranted_ = false;
    bool polling_ = false;

    QLabel* subtitle_;
    QStackedWidget* steps_;
    SpeechModelStep* modelStep_;
    PermissionStep* permissionStep_;
    QPushButton* back_;
    StepDots* dots_;
    QPushButton* next_;
    QPushButton* continue_;
    QPushButton* restart_;
    QLabel* restartFailure_;
};

} // namespace talvora::ui
