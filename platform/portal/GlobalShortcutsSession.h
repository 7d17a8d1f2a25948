#pragma once
// The desktop portal's GlobalShortcuts: one session for the whole run with one shortcut, the hold.
// It is bound once through the portal's own dialog (BindShortcuts) and only when the desktop does not
// know it yet (ListShortcuts); from then on Activated and Deactivated say when the bound key goes
// down and up. A bare modifier cannot be bound there, so the key offered is one that types nothing.

#include "platform/portal/PortalRequest.h"
#include "platform/portal/PortalSession.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QObject>

#include <functional>

namespace talvora::portal {

class GlobalShortcutsSession : public PortalSession {
    Q_OBJECT
public:
    static constexpr const char* interfaceName = "org.freedesktop.portal.GlobalShortcuts";
    static constexpr const char* shortcutId = "hold";
    // The trigger offered in the desktop's dialog (the XDG shortcuts notation).
    static constexpr const char* preferredTrigger = "Pause";

    explicit GlobalShortcutsSession(QDBusConnection bus, QObject* parent = nullptr);
    ~GlobalShortcutsSession() override;

    // Creates the session and binds the shortcut when not done yet; again after a refusal or a close.
    void start();
    // The key as the desktop names it ("Pause", "Ctrl+Alt+D"); empty until the desktop has said.
    QString triggerDescription() const { return trigger_; }
    bool active() const { return active_; }

    // Called on the main thread.
    std::function<void(bool down)> onActivity;

private slots:
    void onActivated(const QDBusObjectPath& session, const QString& id, qulonglong timestamp,
                     const QVariantMap& options);
    void onDeactivated(const QDBusObjectPath& session, const QString& id, qulonglong timestamp,
                       const QVariantMap& options);
    void onShortcutsChanged(const QDBusMessage& message);

private:
    void startWanted() override { start(); }
    void listShortcuts();
    void bindShortcut();
    // Takes the trigger of our shortcut from a(sa{sv}); false when it is not among them.
    bool readShortcuts(const QVariant& shortcuts);
    void setActive(bool down);
    void sessionEnding() override;

    QString trigger_;
    bool active_ = false;
};

} // namespace talvora::portal
