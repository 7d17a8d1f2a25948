#include "app/TrayIcon.h"

#include "core/RuntimeResources.h"

#include <QIcon>
#include <QMenu>
#include <QPixmap>
#include <QSystemTrayIcon>

namespace talvora {

TrayIcon::TrayIcon(QObject* parent) : QObject(parent), menu_(std::make_unique<QMenu>()) {
    icon_ = new QSystemTrayIcon(this);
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
        if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick)
            emit openRequested(geometry());
    });
    icon_->show();
}

TrayIcon::~TrayIcon() {
    icon_->hide();
    icon_->setContextMenu(nullptr);
}

bool TrayIcon::trayAvailable() { return QSystemTrayIcon::isSystemTrayAvailable(); }

bool TrayIcon::isVisible() const { return icon_->isVisible(); }

QRect TrayIcon::geometry() const { return icon_->geometry(); }

} // namespace talvora
