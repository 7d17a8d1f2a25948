#pragma once
// The running application around the controller: the tray icon, the window router, the
// termination signals, quitting and the shutdown. Built by main() once this copy is the only one.

#include <QObject>

#include <functional>
#include <memory>

namespace talvora {

class AppState;
class TerminationSignals;
class TrayIcon;
class WindowRouter;
namespace ui {
class MenuBarLabel;
}

class TalvoraApp : public QObject {
    Q_OBJECT
public:
    // quitApplication ends the event loop (endEventLoop when empty).
    explicit TalvoraApp(AppState& appState, std::function<void()> quitApplication = {}, QObject* parent = nullptr);
    ~TalvoraApp() override;

    WindowRouter& windows() { return *router_; }
    TrayIcon& tray() { return *tray_; }

    // The quit button of the menu-bar window and the tray menu's "Quit Talvora": the controller
    // shuts down first, then the application is asked to end.
    void menuQuit();
    // The application ends (after the event loop, on SIGTERM/SIGINT or a quit): the shutdown,
    // which runs once however often it is asked for.
    void terminate();
    // Ends the application's event loop, whatever its windows answer to a close.
    static void endEventLoop();
    // The setup window's completion: stores true under "hasCompletedOnboarding".
    static void completeOnboarding();

private:
    AppState& appState_;
    std::function<void()> quitApplication_;
    std::unique_ptr<WindowRouter> router_;
    std::unique_ptr<TrayIcon> tray_;
    std::unique_ptr<TerminationSignals> signals_;
    std::unique_ptr<ui::MenuBarLabel> label_;
    bool terminated_ = false;
};

} // namespace talvora
