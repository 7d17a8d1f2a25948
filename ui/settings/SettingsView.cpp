/*
 * Puts together the settings window and ties the app's refreshes to its showing and hiding. Five
 * tabs sit in frameless scroll areas whose content follows the area's width, and About is added as
 * it is. Only non-spontaneous show and hide events act, so the permission watcher started on show
 * is stopped once on hide or at destruction. Before the watcher stops on hide or destruction, the
 * Scenes tab writes its pending hotword edit.
 */
#include "ui/settings/SettingsView.h"

#include "app/AppState.h"
#include "core/PermissionManager.h"
#include "ui/settings/AboutSettingsTab.h"
#include "ui/settings/GeneralSettingsTab.h"
#include "ui/settings/ModelsSettingsTab.h"
#include "ui/settings/PermissionsSettingsTab.h"
#include "ui/settings/SceneSettingsTab.h"
#include "ui/settings/SpeechSettingsTab.h"
#include "ui/widgets/SymbolIcons.h"

#include <QHideEvent>
#include <QScrollArea>
#include <QShowEvent>
#include <QTabWidget>
#include <QVBoxLayout>

namespace talvora::settings {

namespace {

// widgetResizable makes the content take the area's width, so it scrolls only vertically once it
// is wider than nothing else.
QScrollArea* scrolled(QWidget* content, QWidget* parent) {
    auto* area = new QScrollArea(parent);
    area->setWidgetResizable(true);
    area->setFrameShape(QFrame::NoFrame);
    area->setWidget(content);
    return area;
}

} // namespace

SettingsView::SettingsView(AppState& appState, PermissionManager& permissionManager,
                           std::function<void(const QString&)> openWindow, QWidget* parent)
    : QWidget(parent), appState_(appState), permissions_(permissionManager) {
    setWindowTitle(QStringLiteral("Talvora Settings"));
    // The minimum and maximum width are both windowWidth, so only the height can change: at least
    // 500, starting at 580.
    setMinimumSize(windowWidth, minimumWindowHeight);
    setMaximumWidth(windowWidth);
    resize(windowWidth, idealWindowHeight);

    auto* layout = new QVBoxLayout(this);
    tabs_ = new QTabWidget(this);
    layout->addWidget(tabs_);

    // The tabs are created without a parent and are owned by the scroll area or tab widget they
    // are placed in.
    general_ = new GeneralSettingsTab(appState, permissionManager);
    speech_ = new SpeechSettingsTab(appState);
    scenes_ = new SceneSettingsTab(appState);
    models_ = new ModelsSettingsTab(appState);
    permissionsTab_ = new PermissionsSettingsTab(permissionManager, openWindow);
    about_ = new AboutSettingsTab(openWindow);
    about_->setAutoFillBackground(true); // the window's background, as the scrolled tabs have

    tabs_->addTab(scrolled(general_, tabs_), ui::symbolIcon("gearshape"), QStringLiteral("General"));
    tabs_->addTab(scrolled(speech_, tabs_), ui::symbolIcon("waveform"), QStringLiteral("Speech"));
    tabs_->addTab(scrolled(scenes_, tabs_), ui::symbolIcon("theatermasks"), QStringLiteral("Scenes"));
    tabs_->addTab(scrolled(models_, tabs_), ui::symbolIcon("arrow.down.circle"), QStringLiteral("Models"));
    tabs_->addTab(scrolled(permissionsTab_, tabs_), ui::symbolIcon("lock.shield"), QStringLiteral("Permissions"));
    // About is not wrapped in a scroll area, so it needs its own background fill set above.
    tabs_->addTab(about_, ui::symbolIcon("info.circle"), QStringLiteral("About"));
    tabs_->setCurrentIndex(0);
}

SettingsView::~SettingsView() {
    // A pending hotword edit is written before the window goes (also at quit).
    scenes_->flushHotwords();
    // Stops only the watcher registered under this window.
    permissions_.stopMonitoringPermissions(this);
}

void SettingsView::showEvent(QShowEvent* e) {
    QWidget::showEvent(e);
    // Spontaneous shows, such as coming back from the minimised state, skip the refresh, which
    // matches the hide check below so start and stop stay paired.
    if (e->spontaneous()) return;
    // Statuses are read at once, so the tabs are current before the first poll.
    permissions_.refreshAllPermissions();
    // Its own watcher: the setup window, shown meanwhile, keeps its polling when this one closes.
    permissions_.startMonitoringPermissions(this);
    // Input devices and the models' local cache state may have changed while the window was
    // closed.
    appState_.refreshAudioDevices();
    appState_.refreshModelCacheStatusLocal();
}

void SettingsView::hideEvent(QHideEvent* e) {
    QWidget::hideEvent(e);
    if (e->spontaneous()) return; // minimised, not closed
    // The hotword edit is written on close without waiting for its pause.
    scenes_->flushHotwords();
    permissions_.stopMonitoringPermissions(this);
}

} // namespace talvora::settings
