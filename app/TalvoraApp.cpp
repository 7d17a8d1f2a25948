#include "app/TalvoraApp.h"

#include "app/AppState.h"
#include "app/SignalHandling.h"
#include "app/TrayIcon.h"
#include "app/WindowRouter.h"
#include "core/AppLogger.h"
#include "core/PreferenceKeys.h"
#include "core/PreferencesManager.h"
#include "ui/settings/SettingsView.h"

#include <QCoreApplication>

namespace talvora {

TalvoraApp::TalvoraApp(AppState& appState, std::function<void()> quitApplication, QObject* parent)
    : QObject(parent),
      appState_(appState),
      quitApplication_(quitApplication ? std::move(quitApplication) : [] { QCoreApplication::quit(); }),
      router_(std::make_unique<WindowRouter>()),
      tray_(std::make_unique<TrayIcon>()),
      signals_(std::make_unique<TerminationSignals>()) {
    router_->registerFactory(WindowRouter::settingsId, [this]() -> std::unique_ptr<QWidget> {
        return std::make_unique<settings::SettingsView>(appState_, appState_.permissionManager(), [this](const QString& id) {
            router_->open(id.toStdString());
        });
    });

    connect(tray_.get(), &TrayIcon::openRequested, this, [this](QRect anchor) { router_->openMenuBarWindow(anchor); });
    connect(tray_.get(), &TrayIcon::settingsRequested, this, [this] { router_->open(WindowRouter::settingsId); });
    connect(tray_.get(), &TrayIcon::quitRequested, this, &TalvoraApp::menuQuit);

    connect(&appState_, &AppState::talvoraOpenOnboarding, this, [this] { router_->open(WindowRouter::onboardingId); });
    connect(&appState_, &AppState::hidePopupWindowRequested, router_.get(), &WindowRouter::hidePopupWindow);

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
    if (terminated_)
        return;
    terminated_ = true;
    logInfo("App will terminate. shutting down engine");
    appState_.shutdown();
}

void TalvoraApp::completeOnboarding() {
    if (!PreferencesManager().save(prefName(PrefKey::hasCompletedOnboarding), true))
        logWarn("completeOnboarding: the setup-completed flag could not be stored");
}

} // namespace talvora
