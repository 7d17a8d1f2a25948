#pragma once
// The tray icon (the menu-bar item): a click opens the menu-bar window; its context menu offers
// "Open Talvora", "Settings…" and "Quit Talvora". Whether the desktop has a tray at all is followed
// while running: a panel may be restarted, or left out.

#include <QObject>
#include <QRect>
#include <QTimer>

#include <memory>

class QMenu;
class QSystemTrayIcon;

namespace talvora {

class TrayIcon : public QObject {
    Q_OBJECT
public:
    explicit TrayIcon(QObject* parent = nullptr);
    ~TrayIcon() override;

    // Whether the desktop has a tray to show the icon in.
    static bool trayAvailable();
    // The tray's presence as last seen; availabilityChanged tells when it comes or goes.
    bool available() const { return available_; }
    // Looks again at once (also done every checkIntervalMs).
    void checkAvailability();
    static constexpr int checkIntervalMs = 1000;
    bool isVisible() const;
    QMenu* contextMenu() const { return menu_.get(); }
    // The icon's area on screen (empty when the tray does not say).
    QRect geometry() const;
    // The icon itself, which the menu-bar label draws.
    QSystemTrayIcon& systemTrayIcon() const { return *icon_; }

signals:
    void openRequested(QRect anchor);
    void settingsRequested();
    void quitRequested();
    void availabilityChanged(bool available);

private:
    std::unique_ptr<QMenu> menu_;
    QSystemTrayIcon* icon_ = nullptr;
    bool available_ = false;
    QTimer check_;
};

} // namespace talvora
