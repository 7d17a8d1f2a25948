/*
 * A two-step welcome window. Step 1 lets the user pick a speech model through SpeechModelStep and
 * downloads it when it is not cached. Step 2 shows PermissionStep for microphone, input monitoring
 * and accessibility. Footer buttons change with the step and the state, and the window tracks the
 * one download it started itself so it can pause it when the user picks another model. Each
 * non-spontaneous show restarts at step 1, re-reads the controller's model and starts permission
 * monitoring, which stops again on hide.
 */
#include "ui/menubar/OnboardingView.h"

#include "app/AppState.h"
#include "core/PermissionManager.h"
#include "core/RuntimeResources.h"
#include "ui/menubar/PermissionStep.h"
#include "ui/menubar/SpeechModelStep.h"
#include "ui/widgets/SymbolIcons.h"
#include "ui/widgets/TextStyles.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QShowEvent>
#include <QStackedWidget>
#include <QVBoxLayout>

namespace talvora::ui {

// Two dots, the current step's in the accent colour.
class StepDots : public QWidget {
public:
    // Width 24 holds two 8-pixel dots with an 8-pixel gap: the first is drawn at x 0 and the
    // second at x 16.
    StepDots() { setFixedSize(8 + 8 + 8, 8); }
    // setStep passes 1 or 2; any other value leaves both dots dimmed.
    void setStep(int step) {
        step_ = step;
        update();
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        for (int i = 0; i < 2; ++i) {
            // Dot i lights when step_ equals i + 1, so step 2 lights the dot at x 16 and dims the
            // one at x 0.
            p.setBrush(step_ == i + 1 ? palette().color(QPalette::Highlight)
                                      : withOpacity(secondaryText(palette()), 0.3));
            p.drawEllipse(QRectF(i * 16, 0, 8, 8));
        }
    }

private:
    int step_ = 1;
};

namespace {

// Tries the candidates in order, then the application icon, and scales the first image found to
// fit 64×64 keeping its aspect; only when neither loads does it draw a 48-pixel blue symbol.
QPixmap headerIcon() {
    const std::vector<ImageCandidate> candidates = {
        {"AppIcon", "icns", "images"},
        {"AppIcon", "icns", std::nullopt},
        {"images/AppIcon", "icns", std::nullopt},
        {"AppIcon", std::nullopt, std::nullopt},
    };
    auto image = RuntimeResources::loadImage(candidates);
    if (!image) image = RuntimeResources::appIcon();
    if (image) return QPixmap::fromImage(image->scaled(64, 64, Qt::KeepAspectRatio, Qt::SmoothTransformation));
    return symbolPixmap("waveform.and.mic", 48, blue());
}

// symbolAfter puts the icon to the right of the text by flipping the layout direction; prominent
// marks the button as default; minWidth 0 leaves the width to the text.
QPushButton* footerButton(const char* symbol, const QString& text, bool symbolAfter, bool prominent, int minWidth) {
    auto* b = new QPushButton(symbolIcon(symbol), text);
    if (symbolAfter) b->setLayoutDirection(Qt::RightToLeft);
    b->setDefault(prominent);
    b->setMinimumWidth(minWidth);
    b->setMinimumHeight(30);
    return b;
}

} // namespace

// selectedModelKey_ starts at the controller's current model, so the picker opens on it.
OnboardingView::OnboardingView(AppState& appState, PermissionManager& permissions,
                               std::function<void(const QString&)> openWindow, QWidget* parent)
    : QWidget(parent), app_(appState), permissions_(permissions), openWindow_(std::move(openWindow)),
      selectedModelKey_(appState.asrModel()) {
    setWindowTitle(tr("Welcome to Talvora"));
    setFixedSize(contentWidth, contentHeight);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto* header = new QVBoxLayout;
    header->setContentsMargins(24, 20, 24, 0);
    header->setSpacing(8);
    auto* icon = new QLabel;
    icon->setPixmap(headerIcon());
    icon->setAlignment(Qt::AlignCenter);
    header->addWidget(icon);
    auto* title = new QLabel(tr("Welcome to Talvora"));
    setTextStyle(title, TextStyle::title2, QFont::Bold);
    title->setAlignment(Qt::AlignCenter);
    header->addWidget(title);
    subtitle_ = new QLabel;
    setTextStyle(subtitle_, TextStyle::callout);
    setSecondary(subtitle_);
    subtitle_->setAlignment(Qt::AlignCenter);
    subtitle_->setWordWrap(true);
    header->addWidget(subtitle_);
    holdKeyNote_ = new QLabel;
    setTextStyle(holdKeyNote_, TextStyle::callout);
    holdKeyNote_->setAlignment(Qt::AlignCenter);
    holdKeyNote_->setWordWrap(true);
    holdKeyNote_->hide();
    header->addWidget(holdKeyNote_);
    column->addLayout(header);

    // Each step sits in its own scroll area, so a step taller than the fixed window scrolls
    // instead of growing it; stack index 0 is the model step, 1 the permissions step.
    modelStep_ = new SpeechModelStep(app_);
    permissionStep_ = new PermissionStep(app_, permissions_);
    steps_ = new QStackedWidget;
    for (QWidget* step : {static_cast<QWidget*>(modelStep_), static_cast<QWidget*>(permissionStep_)}) {
        auto* scroll = new QScrollArea;
        scroll->setFrameShape(QFrame::NoFrame);
        scroll->setWidgetResizable(true);
        scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        scroll->setFocusPolicy(Qt::NoFocus); // Tab goes to the step's controls, not to their frame
        auto* inner = new QWidget;
        auto* innerColumn = new QVBoxLayout(inner);
        innerColumn->setContentsMargins(24, 12, 24, 8);
        innerColumn->setSpacing(14);
        innerColumn->addWidget(step);
        innerColumn->addStretch();
        scroll->setWidget(inner);
        steps_->addWidget(scroll);
    }
    column->addWidget(steps_, 1);

    auto* footer = new QHBoxLayout;
    footer->setContentsMargins(24, 16, 24, 16);
    back_ = footerButton("chevron.left", tr("Back"), false, false, 0);
    next_ = footerButton("chevron.right", tr("Next"), true, true, 80);
    continue_ = footerButton("checkmark.circle", tr("Continue"), true, true, 120);
    finishAnyway_ = footerButton("checkmark.circle", tr("Finish Anyway"), true, true, 120);
    dots_ = new StepDots;
    footer->addWidget(back_);
    footer->addStretch();
    footer->addWidget(dots_);
    footer->addStretch();
    footer->addWidget(next_);
    footer->addWidget(continue_);
    footer->addWidget(finishAnyway_);
    column->addLayout(footer);

    // With only two steps, Back always returns to step 1.
    connect(back_, &QPushButton::clicked, this, [this] { setStep(1); });
    connect(next_, &QPushButton::clicked, this, [this] {
        // Checked again here, not only through the enabled state that updateFooter sets.
        if (canAdvanceFromStep1()) setStep(2);
    });
    connect(continue_, &QPushButton::clicked, this, &OnboardingView::completeOnboarding);
    connect(finishAnyway_, &QPushButton::clicked, this, &OnboardingView::finishAnyway);
    connect(modelStep_, &SpeechModelStep::modelPicked, this,
            [this](const QString& key) { selectModel(key.toStdString()); });
    // A cache change can enable Next; a download change first updates the window's own tracking,
    // then the footer.
    connect(&app_, &AppState::modelLocalCacheChanged, this, &OnboardingView::updateFooter);
    connect(&app_, &AppState::downloadTasksChanged, this, [this] {
        followWizardDownload();
        updateFooter();
    });
    // All three status signals feed one handler, which re-checks every permission together.
    for (auto signal : {&PermissionManager::microphoneStatusChanged, &PermissionManager::inputMonitoringStatusChanged,
                        &PermissionManager::accessibilityStatusChanged})
        connect(&permissions_, signal, this, &OnboardingView::permissionsChanged);

    // The baseline lets permissionsChanged tell a change into the all-granted state from repeated
    // signals.
    lastGranted_ = requiredPermissionsGranted();
    modelStep_->setSelectedModelKey(selectedModelKey_);
    setStep(1);
}

// Monitoring also stops when the window is destroyed while still shown.
OnboardingView::~OnboardingView() { permissions_.stopMonitoringPermissions(this); }

// Every one of the three must be granted; any other status counts as missing.
bool OnboardingView::requiredPermissionsGranted() const {
    return permissions_.microphoneStatus() == PermissionStatus::granted &&
           permissions_.inputMonitoringStatus() == PermissionStatus::granted &&
           permissions_.accessibilityStatus() == PermissionStatus::granted;
}

// The model must be cached and have no download task: a model whose task is still listed blocks
// Next even when its files are present.
bool OnboardingView::canAdvanceFromStep1() const {
    return modelCached(app_, selectedModelKey_) && !app_.downloadTask(selectedModelKey_);
}

void OnboardingView::showEvent(QShowEvent* e) {
    QWidget::showEvent(e);
    if (e->spontaneous()) return; // brought back from the window system, not opened anew
    setStep(1);
    // An empty note hides the label, so the header keeps only title and subtitle.
    const std::string note = app_.holdKeyLayoutNote();
    holdKeyNote_->setText(QString::fromStdString(note));
    holdKeyNote_->setVisible(!note.empty());
    modelStep_->pickerButton()->setFocus(Qt::OtherFocusReason); // the step's main control
    // The controller's current model, so Continue on a reopened window never switches it back.
    selectedModelKey_ = app_.asrModel();
    modelStep_->setSelectedModelKey(selectedModelKey_);
    // Permissions are refreshed before monitoring starts, so the footer reflects the current
    // grants at once.
    permissions_.refreshAllPermissions();
    permissions_.startMonitoringPermissions(this);
    // The cache status is refreshed before the download check, so a model already on disk is not
    // fetched again.
    app_.refreshModelCacheStatusLocal();
    startStep1ModelDownloadIfNeeded();
    updateFooter();
}

// A spontaneous hide, from the window system, leaves monitoring and the tracked download in place.
void OnboardingView::hideEvent(QHideEvent* e) {
    QWidget::hideEvent(e);
    if (e->spontaneous()) return;
    permissions_.stopMonitoringPermissions(this);
    // The window's download goes on after it closes, and is from then on the user's like any other.
    forgetWizardDownload();
}

// Any step other than 1 shows the permissions page, stack index 1.
void OnboardingView::setStep(int step) {
    // Next and Back hide themselves: the keyboard moves on to the other step's primary button.
    const bool footerFocus = back_->hasFocus() || next_->hasFocus();
    currentStep_ = step;
    steps_->setCurrentIndex(step == 1 ? 0 : 1);
    subtitle_->setText(step == 1 ? tr("Choose your ASR model and configure Smart Rewrite.")
                                 : tr("What Talvora uses on this desktop, checked every 2 seconds: fix what is "
                                      "missing and it turns green here."));
    dots_->setStep(step);
    updateFooter();
    if (footerFocus) {
        // On step 2 the primary button is whichever of Continue or Finish Anyway updateFooter just
        // made visible; on step 1 it is Next, which may be disabled, and then focus goes to the
        // model picker instead.
        QPushButton* primary = step == 1 ? next_ : (continue_->isVisible() ? continue_ : finishAnyway_);
        if (primary->isEnabled())
            primary->setFocus(Qt::TabFocusReason);
        else
            modelStep_->pickerButton()->setFocus(Qt::TabFocusReason);
    }
}

// Step 1 shows only Next; step 2 shows Back and exactly one of Continue or Finish Anyway, chosen
// by whether all permissions are granted.
void OnboardingView::updateFooter() {
    const bool granted = requiredPermissionsGranted();
    back_->setVisible(currentStep_ == 2);
    next_->setVisible(currentStep_ == 1);
    next_->setEnabled(canAdvanceFromStep1());
    continue_->setVisible(currentStep_ == 2 && granted);
    finishAnyway_->setVisible(currentStep_ == 2 && !granted);
}

// initializeIfEligible runs only when the grants go from incomplete to complete, not on every
// status signal.
void OnboardingView::permissionsChanged() {
    const bool granted = requiredPermissionsGranted();
    if (granted && !lastGranted_) app_.initializeIfEligible();
    lastGranted_ = granted;
    updateFooter();
}

void OnboardingView::selectModel(const std::string& key) {
    // Picking the same model again changes nothing and starts no download.
    if (key == selectedModelKey_) return;
    // A multi-gigabyte transfer of the previous pick is not left running beside the new one; it is
    // paused, not cancelled, so its files stay for a pick back or the Models tab to resume. Only the
    // window's own download: the controller starts downloads on a later turn of the loop, so the
    // pause is queued behind it.
    if (wizardDownloadKey_ && *wizardDownloadKey_ != key) {
        const std::string previous = *wizardDownloadKey_;
        // Example: the window is downloading model A and the user picks B. A is forgotten, its
        // pause is queued, and B's download, if needed, becomes the tracked one.
        forgetWizardDownload();
        QMetaObject::invokeMethod(
            this,
            [this, previous] {
                // The task is checked again when the queued call runs, so a download of the
                // previous model that has already finished or been cancelled is left alone.
                if (app_.downloadTask(previous)) app_.pauseModelDownload(previous);
            },
            Qt::QueuedConnection);
    }
    selectedModelKey_ = key;
    modelStep_->setSelectedModelKey(key);
    startStep1ModelDownloadIfNeeded();
    updateFooter();
}

// Starts a download only on step 1, only for an uncached model, and only when no task already
// exists, so it never takes over a download someone else started.
void OnboardingView::startStep1ModelDownloadIfNeeded() {
    if (currentStep_ != 1 || modelCached(app_, selectedModelKey_)) return;
    if (app_.downloadTask(selectedModelKey_)) return;
    app_.downloadModel(selectedModelKey_, false);
    // wizardDownloadListed_ stays false until the task is first seen, because the controller lists
    // it only on a later turn of the loop.
    wizardDownloadKey_ = selectedModelKey_;
    wizardDownloadListed_ = false;
}

void OnboardingView::forgetWizardDownload() {
    wizardDownloadKey_.reset();
    wizardDownloadListed_ = false;
}

// Before the task first appears, its absence is ignored; after it has been seen, its disappearance
// clears the tracking.
void OnboardingView::followWizardDownload() {
    if (!wizardDownloadKey_) return;
    // Once the window's download has ended, been paused or been cancelled, whatever runs under that
    // model later was started by someone else.
    if (app_.downloadTask(*wizardDownloadKey_))
        wizardDownloadListed_ = true;
    else if (wizardDownloadListed_)
        forgetWizardDownload();
}

// Unlike finishAnyway, this path also asks the controller to initialize, then runs the optional
// completion callback and closes the window.
void OnboardingView::completeOnboarding() {
    app_.finalizeOnboardingIfNeeded(selectedModelKey_);
    app_.initializeIfEligible();
    if (onComplete_) onComplete_();
    window()->close();
}

void OnboardingView::finishAnyway() {
    // Setup counts as done; the menu-bar label opens it again while an access is missing.
    app_.finalizeOnboardingIfNeeded(selectedModelKey_);
    if (onComplete_) onComplete_();
    window()->close();
}

} // namespace talvora::ui
