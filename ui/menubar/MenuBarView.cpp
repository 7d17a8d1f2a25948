#include "ui/menubar/MenuBarView.h"

#include "app/AppState.h"
#include "core/AppLogger.h"
#include "core/HistoryManager.h"
#include "core/PermissionManager.h"
#include "core/RuntimeResources.h"
#include "output/hotkey/HotkeyManager.h"
#include "ui/menubar/RecentsSection.h"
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
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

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
    auto* bannerText = new QLabel(QStringLiteral("Push setup required"), banner_);
    setTextStyle(bannerText, TextStyle::headline);
    auto* openSetup = new QPushButton(QStringLiteral("Open Onboarding"), banner_);
    openSetup->setAccessibleName(QStringLiteral("Open setup wizard"));
    openSetup->setCursor(Qt::PointingHandCursor);
    setTextStyle(openSetup, TextStyle::callout);
    openSetup->setStyleSheet(
        QStringLiteral("QPushButton { color: white; background: %1; border: none; border-radius: 7px;"
                       " padding: 5px 10px; }")
            .arg(orange().name()));
    bannerRow->addWidget(warning);
    bannerRow->addWidget(bannerText);
    bannerRow->addStretch(1);
    bannerRow->addWidget(openSetup);
    connect(openSetup, &QPushButton::clicked, this, [this] {
        if (openWindow_) openWindow_(QStringLiteral("onboarding"));
    });
    panel->addWidget(banner_);

    // Top row: illustration and controls.
    auto* top = new QWidget(this);
    top->setFixedHeight(160);
    auto* topRow = new QHBoxLayout(top);
    topRow->setContentsMargins(0, 0, 0, 0);
    topRow->setSpacing(12);
    auto* illustration = new QLabel(top);
    illustration->setAlignment(Qt::AlignCenter);
    illustration->setMinimumHeight(96);
    illustration->setMaximumHeight(124);
    illustration->setContentsMargins(4, 0, 4, 0);
    if (auto image = RuntimeResources::menuIllustration()) {
        illustration->setPixmap(QPixmap::fromImage(
            image->scaled(panelWidth - 24 - 182 - 12 - 8, 124, Qt::KeepAspectRatio, Qt::SmoothTransformation)));
        illustration->setAccessibleName(QStringLiteral("Hold key illustration"));
    } else {
        illustration->setText(QStringLiteral("Illustration missing"));
        setTextStyle(illustration, TextStyle::callout);
        setSecondary(illustration);
    }
    topRow->addWidget(illustration, 1);

    auto* controls = new QWidget(top);
    controls->setFixedWidth(182);
    auto* column = new QVBoxLayout(controls);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(5);
    column->setAlignment(Qt::AlignTop);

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
    sceneButton_->setMenu(new QMenu(sceneButton_));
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
    topRow->addWidget(controls, 0, Qt::AlignTop);
    panel->addWidget(top);

    panel->addWidget(divider(this));
    recents_ = new RecentsSection(app_, clock, this);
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
    auto openSetupWindow = [this] {
        if (openWindow_) openWindow_(QStringLiteral("onboarding"));
    };
    connect(pushRow_, &LockableRow::lockedClicked, this, openSetupWindow);
    connect(backgroundRow_, &LockableRow::lockedClicked, this, openSetupWindow);
    connect(settingsButton_, &QToolButton::clicked, this, [this] {
        if (openWindow_) openWindow_(QStringLiteral("settings"));
        QTimer::singleShot(0, this, [] {
            for (QWidget* w : QApplication::topLevelWidgets())
                if (w->isVisible() && w->objectName() == QStringLiteral("settings")) w->activateWindow();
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

void MenuBarView::showEvent(QShowEvent* e) {
    QWidget::showEvent(e);
    appeared();
}

void MenuBarView::appeared() {
    permissions_.refreshAllPermissions();
    app_.initializeIfEligible();
    app_.refreshAudioDevices();
    // Started once here; again only when input monitoring becomes granted.
    if (!hotkeyStarted_ && app_.hotkeyManager() && !app_.hotkeyManager()->isRunning()) app_.hotkeyManager()->start();
    hotkeyStarted_ = true;
    QTimer::singleShot(0, this, [this] { app_.historyManager().refresh(true, false); });
    maybeOpenOnboarding();
    sync();
}

void MenuBarView::maybeOpenOnboarding() { opener_.evaluate(windowShouldOpenSetup(inputs())); }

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

    sceneButton_->setText(QString::fromStdString(app_.activeScene().name));
    buildSceneMenu();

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
        case EngineState::ready: push = QString::fromStdString(app_.holdKeysHintText()); break;
        case EngineState::loading: push = QStringLiteral("Loading model…"); break;
        case EngineState::idle:
        case EngineState::error: push = QStringLiteral("Model not loaded"); break;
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
    QApplication::quit();
}

} // namespace talvora::ui
