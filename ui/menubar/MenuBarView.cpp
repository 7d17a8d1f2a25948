#include "ui/menubar/MenuBarView.h"

#include "app/AppState.h"
#include "app/ModelLoadFailure.h"
#include "app/WindowRouter.h"
#include "core/AppLogger.h"
#include "core/HistoryManager.h"
#include "core/PermissionManager.h"
#include "core/RuntimeResources.h"
#include "output/hotkey/HotkeyManager.h"
#include "ui/menubar/RecentsSection.h"
#include "ui/menubar/SpeechModelStep.h"
#include "ui/widgets/Card.h"
#include "ui/widgets/LockRule.h"
#include "ui/widgets/SymbolIcons.h"
#include "ui/widgets/TextStyles.h"
#include "ui/widgets/ToggleSwitch.h"

#include <QApplication>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QResizeEvent>
#include <QScreen>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>

namespace talvora::ui {

namespace {

QFrame* divider(QWidget* parent) {
    auto* line = new QFrame(parent);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Plain);
    line->setStyleSheet(QStringLiteral("color: rgba(128,128,128,90);"));
    return line;
}

QToolButton* iconButton(const char* symbol, const QString& tooltip, const QString& accessibleName, QWidget* parent) {
    auto* b = new QToolButton(parent);
    b->setAutoRaise(true);
    b->setIcon(symbolIcon(symbol, parent->palette().color(QPalette::WindowText)));
    b->setIconSize(QSize(18, 18));
    b->setFixedSize(22, 22);
    b->setToolTip(tooltip);
    b->setAccessibleName(accessibleName);
    b->setCursor(Qt::PointingHandCursor);
    return b;
}

// A mode row: title over an optional subtitle, and a switch; lockable.
LockableRow* modeRow(const QString& title, ToggleSwitch*& toggle, QLabel*& subtitle, QWidget* parent) {
    auto* row = new LockableRow(parent);
    row->setMinimumHeight(36);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);
    auto* texts = new QWidget(row);
    auto* column = new QVBoxLayout(texts);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(2);
    auto* t = new QLabel(title, texts);
    setTextStyle(t, TextStyle::headline);
    subtitle = new QLabel(texts);
    subtitle->setTextFormat(Qt::PlainText);
    subtitle->setWordWrap(true);
    setTextStyle(subtitle, TextStyle::subheadline);
    setSecondary(subtitle);
    column->addWidget(t);
    column->addWidget(subtitle);
    layout->addWidget(texts, 1);
    toggle = new ToggleSwitch(title, ToggleSwitch::Size::regular, row);
    layout->addWidget(toggle, 0, Qt::AlignVCenter);
    return row;
}

// The hold-key illustration, or "Illustration missing" with a picture symbol when the image is absent.
QWidget* makeIllustration(int width, QWidget* parent) {
    auto* box = new QWidget(parent);
    box->setMinimumHeight(96);
    box->setMaximumHeight(124);
    auto* layout = new QHBoxLayout(box);
    layout->setContentsMargins(4, 0, 4, 0);
    layout->setSpacing(4);
    if (auto image = RuntimeResources::menuIllustration()) {
        auto* picture = new QLabel(box);
        picture->setAlignment(Qt::AlignCenter);
        picture->setPixmap(QPixmap::fromImage(
            image->scaled(std::max(1, width - 8), 124, Qt::KeepAspectRatio, Qt::SmoothTransformation)));
        picture->setAccessibleName(QStringLiteral("Hold key illustration"));
        layout->addWidget(picture, 1);
        return box;
    }
    auto* symbol = new QLabel(box);
    symbol->setPixmap(symbolPixmap("photo", 16, secondaryText(box->palette())));
    auto* text = new QLabel(QStringLiteral("Illustration missing"), box);
    setTextStyle(text, TextStyle::callout);
    setSecondary(text);
    layout->addStretch(1);
    layout->addWidget(symbol);
    layout->addWidget(text);
    layout->addStretch(1);
    return box;
}

} // namespace

MenuBarView::MenuBarView(AppState& app, PermissionManager& permissions, std::function<void(const QString&)> openWindow,
                         Clock& clock, QWidget* parent)
    : QWidget(parent), app_(app), permissions_(permissions), openWindow_(std::move(openWindow)),
      opener_(clock, setupDelaySeconds, [this] {
          if (openWindow_) openWindow_(QStringLiteral("onboarding"));
      }) {
    setWindowTitle(QStringLiteral("Talvora"));
    setFixedWidth(panelWidth);
    auto* panel = new QVBoxLayout(this);
    panel->setContentsMargins(12, 12, 12, 12);
    panel->setSpacing(14);
    panel->setSizeConstraint(QLayout::SetFixedSize);

    // Setup banner.
    banner_ = new Card(this);
    banner_->setBackground(withOpacity(orange(), 0.15));
    banner_->setCornerRadius(8);
    auto* bannerRow = new QHBoxLayout(banner_);
    bannerRow->setContentsMargins(10, 10, 10, 10);
    bannerRow->setSpacing(8);
    auto* warning = new QLabel(banner_);
    warning->setPixmap(symbolPixmap("exclamationmark.triangle.fill", 16, orange()));
    auto* bannerTexts = new QVBoxLayout;
    bannerTexts->setSpacing(2);
    auto* bannerText = new QLabel(QStringLiteral("Push setup required"), banner_);
    setTextStyle(bannerText, TextStyle::headline);
    // Why the engine failed, so the user sees it without opening the setup window.
    bannerDetail_ = new QLabel(banner_);
    bannerDetail_->setTextFormat(Qt::PlainText);
    bannerDetail_->setWordWrap(true);
    bannerDetail_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    setTextStyle(bannerDetail_, TextStyle::caption);
    setSecondary(bannerDetail_);
    bannerTexts->addWidget(bannerText);
    bannerTexts->addWidget(bannerDetail_);
    auto* openSetup = new QPushButton(QStringLiteral("Open Onboarding"), banner_);
    openSetup->setAccessibleName(QStringLiteral("Open setup wizard"));
    openSetup->setCursor(Qt::PointingHandCursor);
    setTextStyle(openSetup, TextStyle::callout);
    openSetup->setStyleSheet(
        QStringLiteral("QPushButton { color: white; background: %1; border: none; border-radius: 7px;"
                       " padding: 5px 10px; }")
            .arg(orange().name()));
    bannerRow->addWidget(warning, 0, Qt::AlignVCenter);
    bannerRow->addLayout(bannerTexts, 1);
    bannerRow->addWidget(openSetup, 0, Qt::AlignVCenter);
    connect(openSetup, &QPushButton::clicked, this, [this] { openFromUser(QStringLiteral("onboarding")); });
    panel->addWidget(banner_);

    // Top row: illustration and controls. It is as tall as the controls need at the font in use
    // (wrapped subtitles, larger text), at least 160.
    auto* top = new QWidget(this);
    top->setMinimumHeight(160);
    auto* topRow = new QHBoxLayout(top);
    topRow->setContentsMargins(0, 0, 0, 0);
    topRow->setSpacing(12);

    auto* controls = new QWidget(top);
    auto* column = new QVBoxLayout(controls);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(5);

    auto* controlRow = new QHBoxLayout;
    auto* sceneGroup = new QWidget(controls);
    sceneGroup->setAccessibleName(QStringLiteral("Scene picker"));
    auto* sceneRow = new QHBoxLayout(sceneGroup);
    sceneRow->setContentsMargins(0, 0, 0, 0);
    sceneRow->setSpacing(2);
    auto* sceneLabel = new QLabel(QStringLiteral("Scene:"), sceneGroup);
    setTextStyle(sceneLabel, TextStyle::headline);
    sceneButton_ = new QToolButton(sceneGroup);
    sceneButton_->setAutoRaise(true);
    sceneButton_->setPopupMode(QToolButton::InstantPopup);
    sceneButton_->setToolButtonStyle(Qt::ToolButtonTextOnly);
    setTextStyle(sceneButton_, TextStyle::body);
    // The menu's arrow beside the name, never over it.
    sceneButton_->setStyleSheet(QStringLiteral(
        "QToolButton { border: none; padding: 1px 12px 1px 2px; }"
        " QToolButton::menu-indicator { subcontrol-origin: padding; subcontrol-position: right center; }"));
    // Room for the longest name drawn (the padding beside it included), whatever is chosen now.
    sceneButton_->setMinimumWidth(sceneNameLimit() + 16);
    sceneButton_->setMenu(new QMenu(sceneButton_));
    // Filled as it opens: the controller's frequent change notices never rebuild it under the pointer.
    connect(sceneButton_->menu(), &QMenu::aboutToShow, this, &MenuBarView::buildSceneMenu);
    sceneRow->addWidget(sceneLabel);
    sceneRow->addWidget(sceneButton_);
    controlRow->addWidget(sceneGroup);
    controlRow->addStretch(1);
    settingsButton_ = iconButton("gearshape", QStringLiteral("Settings"), QStringLiteral("Settings"), controls);
    quitButton_ = iconButton("power", QStringLiteral("Quit Talvora"), QStringLiteral("Quit Talvora"), controls);
    controlRow->addWidget(settingsButton_);
    controlRow->addSpacing(8);
    controlRow->addWidget(quitButton_);
    column->addLayout(controlRow);

    pushRow_ = modeRow(QStringLiteral("Push to Talk"), pushSwitch_, pushSubtitle_, controls);
    column->addWidget(pushRow_);

    auto* compact = new QWidget(controls);
    compact->setMinimumHeight(22);
    auto* compactRow = new QHBoxLayout(compact);
    compactRow->setContentsMargins(0, 0, 0, 0);
    compactRow->setSpacing(8);
    auto* smartTitle = new QLabel(QStringLiteral("Smart Rewrite"), compact);
    setTextStyle(smartTitle, TextStyle::subheadline);
    setSecondary(smartTitle);
    smartSwitch_ = new ToggleSwitch(QStringLiteral("Smart Rewrite"), ToggleSwitch::Size::small, compact);
    compactRow->addWidget(smartTitle, 1);
    compactRow->addWidget(smartSwitch_);
    column->addWidget(compact);

    auto* mid = divider(controls);
    column->addSpacing(1);
    column->addWidget(mid);
    column->addSpacing(1);
    backgroundRow_ = modeRow(QStringLiteral("Background"), backgroundSwitch_, backgroundSubtitle_, controls);
    column->addWidget(backgroundRow_);
    // The rows at the top. A stretch, not the layout's alignment: an aligned layout keeps to its
    // size hint, which leaves a wrapped subtitle only the lines it has at another width.
    column->addStretch(1);
    // 182 wide, or what its one-line parts need at a larger font; the illustration takes the rest.
    const int controlsWidth = std::max(controlColumnWidth, column->minimumSize().width());
    controls->setFixedWidth(controlsWidth);
    topRow->addWidget(makeIllustration(panelWidth - 24 - topRow->spacing() - controlsWidth, top), 1);
    topRow->addWidget(controls, 0, Qt::AlignTop);
    panel->addWidget(top);

    panel->addWidget(divider(this));
    recents_ = new RecentsSection(app_, clock, this);
    // The rows wrap within the panel's width; they never widen it.
    recents_->setFixedWidth(panelWidth - 24);
    recents_->rebuild();
    panel->addWidget(recents_);

    // The user's flips reach the controller; the switches only show its state.
    connect(pushSwitch_, &ToggleSwitch::toggled, this, [this](bool on) {
        app_.setHoldToTalkEnabled(on);
        sync();
    });
    connect(smartSwitch_, &ToggleSwitch::toggled, this, [this](bool on) {
        app_.setSmartEditEnabled(on);
        sync();
    });
    connect(backgroundSwitch_, &ToggleSwitch::toggled, this, [this](bool on) {
        app_.setEnabled(on);
        sync();
    });
    auto openSetupWindow = [this] { openFromUser(QStringLiteral("onboarding")); };
    connect(pushRow_, &LockableRow::lockedClicked, this, openSetupWindow);
    connect(backgroundRow_, &LockableRow::lockedClicked, this, openSetupWindow);
    connect(settingsButton_, &QToolButton::clicked, this, [this] {
        openFromUser(QStringLiteral("settings"));
        // At the next turn the settings window comes to the front, not left behind another application.
        QTimer::singleShot(0, this, [] {
            const QString title = WindowRouter::titleFor(WindowRouter::settingsId).value_or(QString());
            for (QWidget* w : QApplication::topLevelWidgets())
                if (w->isVisible() && w->windowTitle() == title) {
                    w->raise();
                    w->activateWindow();
                }
        });
    });
    connect(quitButton_, &QToolButton::clicked, this, &MenuBarView::quit);

    connect(&app_, &AppState::stateChanged, this, &MenuBarView::sync);
    connect(&app_, &AppState::engineStateChanged, this, &MenuBarView::maybeOpenOnboarding);
    connect(&app_, &AppState::statusMessageChanged, this, &MenuBarView::maybeOpenOnboarding);
    anyCached_ = anyModelCached(app_.modelLocalCache());
    connect(&app_, &AppState::modelLocalCacheChanged, this, [this] {
        const bool cached = anyModelCached(app_.modelLocalCache());
        if (cached == anyCached_) return;
        anyCached_ = cached;
        maybeOpenOnboarding();
    });
    connect(&permissions_, &PermissionManager::inputMonitoringStatusChanged, this, [this] {
        if (permissions_.inputMonitoringStatus() == PermissionStatus::granted && app_.hotkeyManager())
            app_.hotkeyManager()->start();
        app_.initializeIfEligible();
        maybeOpenOnboarding();
        sync();
    });
    for (auto signal : {&PermissionManager::microphoneStatusChanged, &PermissionManager::accessibilityStatusChanged})
        connect(&permissions_, signal, this, [this] {
            app_.initializeIfEligible();
            maybeOpenOnboarding();
            sync();
        });
    // The controller's request opens the setup window at the next turn, with no test and no delay.
    connect(&app_, &AppState::talvoraOpenOnboarding, this, [this] {
        QTimer::singleShot(0, this, [this] {
            if (openWindow_) openWindow_(QStringLiteral("onboarding"));
        });
    });
    sync();
}

MenuBarView::~MenuBarView() = default;

SetupInputs MenuBarView::inputs() const { return setupInputs(app_, permissions_); }

bool MenuBarView::event(QEvent* e) {
    // Before the layout settles the window's size: what the rest of the window takes may have changed.
    if (e->type() == QEvent::LayoutRequest) fitHeight();
    return QWidget::event(e);
}

void MenuBarView::setHeightLimit(int pixels) {
    heightLimit_ = std::max(0, pixels);
    fitHeight();
    // Settled now, inner layout first, so that whoever places the window knows its size.
    if (recents_->layout()) recents_->layout()->activate();
    if (layout()) layout()->activate();
}

void MenuBarView::fitHeight() {
    if (heightLimit_ <= 0 || !layout()) return;
    const int rest = layout()->totalSizeHint().height() - recents_->contentHeight();
    recents_->setAreaLimit(heightLimit_ - rest);
}

void MenuBarView::showEvent(QShowEvent* e) {
    QWidget::showEvent(e);
    appeared();
}

void MenuBarView::resizeEvent(QResizeEvent* e) {
    QWidget::resizeEvent(e);
    // A window low on the screen grows upwards, one high on the screen downwards; always inside the screen.
    // The tray's popup is placed again beside its icon by whoever opened it.
    if (!isWindow() || !isVisible() || !e->oldSize().isValid() || !screen()) return;
    if ((windowFlags() & Qt::Popup) == Qt::Popup) return;
    // With the window manager's frame, whose corner is pos().
    const QRect area = screen()->availableGeometry();
    QRect frame = frameGeometry();
    if (frame.center().y() > area.center().y())
        frame.moveTop(frame.top() - (e->size().height() - e->oldSize().height()));
    frame.moveTop(std::clamp(frame.top(), area.top(), std::max(area.top(), area.bottom() - frame.height() + 1)));
    if (frame.topLeft() != pos()) move(frame.topLeft());
}

void MenuBarView::appeared() {
    permissions_.refreshAllPermissions();
    app_.initializeIfEligible();
    app_.refreshAudioDevices();
    // On every showing: a start that failed before (for whatever reason) is tried again.
    if (app_.hotkeyManager()) app_.hotkeyManager()->start();
    QTimer::singleShot(0, this, [this] { app_.historyManager().refresh(true, false); });
    maybeOpenOnboarding();
    sync();
}

void MenuBarView::openFromUser(const QString& id) {
    // The popup gives way to the window the user asked for, which then takes the focus.
    if (isWindow() && (windowFlags() & Qt::Popup) == Qt::Popup) hide();
    if (openWindow_) openWindow_(id);
}

void MenuBarView::maybeOpenOnboarding() { opener_.evaluate(windowShouldOpenSetup(inputs())); }

int MenuBarView::sceneNameLimit() const {
    // Eight average characters: a short name such as "Default" whole at any font.
    return std::max(sceneNameWidth, 8 * sceneButton_->fontMetrics().averageCharWidth());
}

void MenuBarView::buildSceneMenu() {
    QMenu* menu = sceneButton_->menu();
    menu->clear();
    const std::string selected = app_.selectedSceneId();
    auto add = [&](const ASRScene& scene) {
        QAction* a = menu->addAction(QString::fromStdString(scene.name));
        if (scene.id == selected) a->setIcon(symbolIcon("checkmark", palette().color(QPalette::WindowText)));
        const std::string id = scene.id;
        connect(a, &QAction::triggered, this, [this, id] { app_.setSelectedSceneId(id); });
    };
    for (const auto& s : ASRScene::builtIn()) add(s);
    for (const auto& s : app_.customScenes()) add(s);
}

void MenuBarView::sync() {
    const SetupInputs in = inputs();
    banner_->setVisible(windowShouldOpenSetup(in));
    const bool failed = hasRuntimeFailure(in.engineState, in.statusMessage);
    // A model whose files will not load is told as that, in plain words.
    const OptionalText loadFailure = modelLoadFailure(app_, app_.asrModel());
    const QString failureText =
        loadFailure
            ? QString::fromStdString(modelLoadFailureSentence(modelDisplayName(app_, app_.asrModel()), *loadFailure) +
                                     " (" + *loadFailure + ")")
            : QString::fromStdString(in.statusMessage);
    bannerDetail_->setText(failed ? failureText : QString());
    bannerDetail_->setVisible(failed && !failureText.isEmpty());

    // A long scene name is cut short rather than widening the fixed-width column.
    const QString sceneName = QString::fromStdString(app_.activeScene().name);
    sceneButton_->setText(sceneButton_->fontMetrics().elidedText(sceneName, Qt::ElideRight, sceneNameLimit()));
    sceneButton_->setToolTip(sceneButton_->text() == sceneName ? QString() : sceneName);

    const bool unlocked = app_.allPermissionsGrantedForBackend();
    const QString lockText = lockReasonText(permissions_);
    pushSwitch_->setCheckedSilently(app_.holdToTalkEnabled());
    smartSwitch_->setCheckedSilently(app_.smartEditEnabled());
    backgroundSwitch_->setCheckedSilently(app_.enabled());
    pushRow_->setLocked(!unlocked);
    backgroundRow_->setLocked(!unlocked);

    QString push;
    QString background;
    if (!unlocked) {
        push = background = lockText;
    } else {
        switch (app_.engineState()) {
        case EngineState::ready: push = QString::fromStdString(app_.holdKeysDisplayText()); break;
        case EngineState::loading: push = QStringLiteral("Loading model…"); break;
        case EngineState::idle:
        case EngineState::error:
            push = loadFailure ? QStringLiteral("Model could not be loaded") : QStringLiteral("Model not loaded");
            break;
        }
        background = app_.backgroundSuspended() ? QStringLiteral("Paused")
                     : app_.enabled()           ? QStringLiteral("Active")
                                                : QStringLiteral("Off");
    }
    pushSubtitle_->setText(push);
    pushSubtitle_->setVisible(!push.isEmpty());
    backgroundSubtitle_->setText(background);
    backgroundSubtitle_->setVisible(!background.isEmpty());
}

void MenuBarView::quit() {
    if (terminate) {
        terminate();
        return;
    }
    logInfo("Menu quit requested. shutting down engine before terminate");
    app_.shutdown();
    // Not quit(), which a window refusing its close (the task-bar window without a tray) cancels.
    QCoreApplication::exit(0);
}

} // namespace talvora::ui
