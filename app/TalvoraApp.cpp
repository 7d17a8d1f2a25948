#include "app/TalvoraApp.h"

#include "app/AppState.h"
#include "app/SignalHandling.h"
#include "app/TrayIcon.h"
#include "app/WindowRouter.h"
#include "base/Clock.h"
#include "core/AppLogger.h"
#include "core/PermissionManager.h"
#include "core/PreferenceKeys.h"
#include "core/PreferencesManager.h"
#include "ui/menubar/DebugView.h"
#include "ui/menubar/MenuBarLabel.h"
#include "ui/menubar/MenuBarView.h"
#include "ui/menubar/OnboardingView.h"
#include "ui/settings/SettingsView.h"

#include <QCoreApplication>
#include <QTimer>

namespace talvora {

void TalvoraApp::endEventLoop() {
    // Not QCoreApplication::quit(): it first asks every window to close and is cancelled by one
    // that refuses, as the task-bar window without a tray does (it minimises instead). Ending is
    // decided here, so the loop ends whatever the windows do.
    QCoreApplication::exit(0);
}

TalvoraApp::TalvoraApp(AppState& appState, std::function<void()> quitApplication, QObject* parent)
    : QObject(parent), appState_(appState),
      quitApplication_(quitApplication ? std::move(quitApplication) : [] { endEventLoop(); }),
      router_(std::make_unique<WindowRouter>()), tray_(std::make_unique<TrayIcon>()),
      signals_(std::make_unique<TerminationSignals>()) {
    router_->registerFactory(WindowRouter::settingsId, [this]() -> std::unique_ptr<QWidget> {
        return std::make_unique<settings::SettingsView>(appState_, appState_.permissionManager(),
                                                        [this](const QString& id) { router_->open(id.toStdString()); });
    });

    router_->registerFactory(WindowRouter::onboardingId, [this]() -> std::unique_ptr<QWidget> {
        auto view = std::make_unique<ui::OnboardingView>(
            appState_, appState_.permissionManager(), [this](const QString& id) { router_->open(id.toStdString()); });
        view->setOnComplete([] { completeOnboarding(); });
        return view;
    });
    router_->registerFactory(WindowRouter::debugId, [this]() -> std::unique_ptr<QWidget> {
        return std::make_unique<ui::DebugView>(appState_, appState_.permissionManager(),
                                               [this](const QString& id) { router_->open(id.toStdString()); });
    });

    connect(tray_.get(), &TrayIcon::openRequested, this, [this](QRect anchor) { router_->openMenuBarWindow(anchor); });
    connect(tray_.get(), &TrayIcon::settingsRequested, this, [this] { router_->open(WindowRouter::settingsId); });
    connect(tray_.get(), &TrayIcon::quitRequested, this, &TalvoraApp::menuQuit);

    connect(&appState_, &AppState::talvoraOpenOnboarding, this, [this] { router_->open(WindowRouter::onboardingId); });
    connect(&appState_, &AppState::hidePopupWindowRequested, router_.get(), &WindowRouter::hidePopupWindow);

    auto openWindow = [this](const QString& id) { router_->open(id.toStdString()); };
    router_->registerFactory(WindowRouter::menuBarId, [this, openWindow] {
        auto view =
            std::make_unique<ui::MenuBarView>(appState_, appState_.permissionManager(), openWindow, Clock::system());
        view->terminate = [this] { menuQuit(); };
        return view;
    });
    // Next to the tray icon the menu-bar window is a popup that a click elsewhere closes; without a
    // tray it is the application's window in the task bar, and follows a tray that comes or goes.
    router_->setTrayPresent(tray_->available());
    connect(tray_.get(), &TrayIcon::availabilityChanged, this, [this](bool available) {
        logInfo(std::string("Tray ") + (available ? "available" : "gone") + ": the menu-bar window " +
                (available ? "opens from the tray icon" : "stays in the task bar"));
        router_->setTrayPresent(available);
        router_->keepMenuBarWindowInTaskBar();
    });
    label_ = std::make_unique<ui::MenuBarLabel>(appState_, appState_.permissionManager(), tray_->systemTrayIcon(),
                                                openWindow, Clock::system());
    // On screen from the start: its first showing runs once the event loop turns.
    QTimer::singleShot(0, this, [this] {
        label_->shown();
        if (!router_->trayPresent()) router_->open(WindowRouter::menuBarId);
    });

    connect(signals_.get(), &TerminationSignals::terminationRequested, this, [this](int signalNumber) {
        logInfo("Received signal " + std::to_string(signalNumber) + ". quitting");
        quitApplication_();
    });
}

TalvoraApp::~TalvoraApp() = default;

void TalvoraApp::menuQuit() {
    logInfo("Menu quit requested. shutting down engine before terminate");
    appState_.shutdown();
    quitApplication_();
}

void TalvoraApp::terminate() {
    if (terminated_) return;
    terminated_ = true;
    logInfo("App will terminate. shutting down engine");
    appState_.shutdown();
}

void TalvoraApp::completeOnboarding() {
    if (!PreferencesManager().save(prefName(PrefKey::hasCompletedOnboarding), true))
        logWarn("completeOnboarding: the setup-completed flag could not be stored");
}

} // namespace talvora
