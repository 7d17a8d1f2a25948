/*
 * Builds the system tray icon and its context menu, and turns clicks and menu choices into signals
 * that carry the icon's screen area. A one-second timer polls for a tray and emits
 * availabilityChanged only when the answer differs from the last one.
 */
#include "app/TrayIcon.h"

#include "core/RuntimeResources.h"

#include <QIcon>
#include <QMenu>
#include <QPixmap>
#include <QSystemTrayIcon>

namespace talvora {

TrayIcon::TrayIcon(QObject* parent) : QObject(parent), menu_(std::make_unique<QMenu>()) {
    icon_ = new QSystemTrayIcon(this);
    // Uses the status-bar image when it loads, else the application icon; with neither, the icon
    // stays empty.
    if (auto image = RuntimeResources::statusBarIcon())
        icon_->setIcon(QIcon(QPixmap::fromImage(*image)));
    else if (auto appImage = RuntimeResources::appIcon())
        icon_->setIcon(QIcon(QPixmap::fromImage(*appImage)));
    icon_->setToolTip(QStringLiteral("Talvora"));

    connect(menu_->addAction(QStringLiteral("Open Talvora")), &QAction::triggered, this,
            [this] { emit openRequested(geometry()); });
    connect(menu_->addAction(QStringLiteral("Settings…")), &QAction::triggered, this, &TrayIcon::settingsRequested);
    menu_->addSeparator();
    connect(menu_->addAction(QStringLiteral("Quit Talvora")), &QAction::triggered, this, &TrayIcon::quitRequested);
    icon_->setContextMenu(menu_.get());

    connect(icon_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        // A plain click or a double click opens the window; other activation reasons are ignored
        // here.
        if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick)
            emit openRequested(geometry());
    });
    icon_->show();

    // Qt docks the icon again by itself when a tray comes back, but tells nobody that one came or
    // went; the tray's owner is cached on its side, so looking is cheap.
    available_ = trayAvailable();
    check_.setInterval(checkIntervalMs);
    connect(&check_, &QTimer::timeout, this, &TrayIcon::checkAvailability);
    check_.start();
}

void TrayIcon::checkAvailability() {
    const bool now = trayAvailable();
    if (now == available_) return;
    available_ = now;
    emit availabilityChanged(now);
}

TrayIcon::~TrayIcon() {
    // menu_ is destroyed before the QObject base deletes the child icon, so the menu is detached
    // first and the icon never points at a freed menu.
    icon_->hide();
    icon_->setContextMenu(nullptr);
}

bool TrayIcon::trayAvailable() { return QSystemTrayIcon::isSystemTrayAvailable(); }

bool TrayIcon::isVisible() const { return icon_->isVisible(); }

QRect TrayIcon::geometry() const { return icon_->geometry(); }

} // namespace talvora
