#pragma once
// The window in front on KDE Plasma's Wayland session, which offers no toplevel list to other
// programs: KWin's scripting interface on the session bus (org.kde.KWin /Scripting, no dialog and
// no grant) runs a small script of ours that calls back over the bus with workspace.activeWindow's
// resource class (the Wayland application id), caption and pid, at once and at every activation.
// A window is raised the same way: a one-shot script makes it the active window.
// Only KWin's own connection is heard; the script, written by us into our private runtime folder,
// names our bus connection and nothing that came from outside.

#include "platform/FrontApplication.h"

#include <QDBusConnection>
#include <QDBusContext>
#include <QObject>
#include <QString>

#include <map>
#include <memory>

namespace talvora {

class KWinActiveWindowTracker : public QObject, protected QDBusContext, public FrontApplicationTracker {
    Q_OBJECT
public:
    static constexpr const char* service = "org.kde.KWin";
    static constexpr const char* callbackPath = "/com/brennic/talvora/KWinActiveWindow";
    static constexpr const char* callbackInterface = "com.brennic.talvora.KWinActiveWindow";

    // Whether KWin answers on the bus with its scripting interface.
    static bool offered(const QDBusConnection& bus);

    explicit KWinActiveWindowTracker(QDBusConnection bus, QString scriptFolder = {});
    ~KWinActiveWindowTracker() override;

    // True once KWin has said which window is active.
    bool isWatching() const { return watching_; }

    std::optional<FrontApplication> frontmost() override { return front_; }
    std::optional<FrontApplication> describeWindow(unsigned long window) override;
    std::optional<FrontApplication> lastExternal() const override { return lastExternal_; }
    bool activate(pid_t pid) override;
    bool activateWindow(unsigned long window) override;
    bool seesFrontWindow() const override { return watching_; }

public slots:
    // KWin's call: the active window, or an empty class and id for none.
    void Activated(const QString& resourceClass, const QString& caption, const QString& pid, const QString& internalId);

private:
    // Loads and runs a script of KWin's; the plugin name is unloaded first (a leftover of an earlier run).
    bool runScript(const QString& pluginName, const QString& source);
    unsigned long windowNumber(const QString& internalId);

    QDBusConnection bus_;
    QString folder_;
    bool watching_ = false;
    std::optional<FrontApplication> front_;
    std::optional<FrontApplication> lastExternal_;
    std::map<QString, unsigned long> numbers_; // KWin's window ids (UUIDs) as our window numbers
    std::map<unsigned long, QString> ids_;
    std::map<unsigned long, FrontApplication> seen_;
};

} // namespace talvora
