#pragma once
// Every window of the application by its id. Each id names one single window: it is built the
// first time it opens (from the factory registered for it, else an empty window with the right
// title) and brought to the front when opened again. The window code registers the real contents.

#include <QObject>
#include <QPointer>
#include <QRect>
#include <QString>
#include <QWidget>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace talvora {

class WindowRouter : public QObject {
    Q_OBJECT
public:
    // The window ids.
    static constexpr const char* onboardingId = "onboarding"; // the setup window
    static constexpr const char* debugId = "debug";           // the diagnostics window
    static constexpr const char* settingsId = "settings";     // the settings window
    static constexpr const char* menuBarId = "menubar";       // the tray's popup window

    using Factory = std::function<std::unique_ptr<QWidget>()>;

    explicit WindowRouter(QObject* parent = nullptr);
    ~WindowRouter() override;

    // The ids the router knows, with their titles ("Welcome to Talvora", "Debug Info", ...).
    static std::optional<QString> titleFor(const std::string& id);

    // Supplies the contents of a window. A window already built from an earlier factory is
    // closed and dropped, so the next open shows the new contents. Unknown ids are refused.
    bool registerFactory(const std::string& id, Factory factory);

    // Shows the window (building it once), raises and activates it. Null for an unknown id.
    QWidget* open(const std::string& id);
    // The tray's popup window, placed next to the anchor (the tray icon's area; empty: the pointer),
    // no taller than the screen's work area; placed there again whenever its size changes while shown.
    // Without a tray it is an ordinary window: shown (restored when minimised) where it was.
    QWidget* openMenuBarWindow(const QRect& anchor);

    // Whether the menu-bar window has a tray icon to come from (true until told otherwise). Without
    // one it is the application's window in the task bar: a hold leaves it alone and closing it
    // minimises it. Changing this re-makes a built window as the other kind, hidden.
    void setTrayPresent(bool present);
    bool trayPresent() const { return trayPresent_; }
    // Without a tray: puts the menu-bar window in the task bar, minimised, unless it is there already.
    void keepMenuBarWindowInTaskBar();

    // The built window of an id, null when not built (or gone).
    QWidget* window(const std::string& id) const;
    bool isVisible(const std::string& id) const;

    // A hold starts: only the tray's popup window goes away; the settings and setup windows stay,
    // and so does the menu-bar window where there is no tray to bring it back from.
    void hidePopupWindow();

signals:
    void windowOpened(QString id);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QWidget* ensure(const std::string& id);
    // Fits the menu-bar window into the work area beside its anchor and moves it there.
    void placeMenuBarWindow(QWidget& w, bool fit);
    // The window manager's frame around a window: its size beyond the window's own.
    static QSize frameExtra(const QWidget& w);
    // Without a tray: the menu-bar window's height limit follows its frame and its screen.
    void fitTaskBarWindow(QWidget& w);
    // Places the menu-bar window beside `anchor` (none: the pointer) as it is shown now.
    void placeMenuBarWindowAt(QWidget& w, const QRect& anchor);
    // Shows, raises and activates a window (restored first if minimised) and says it opened.
    void present(QWidget& w, const std::string& id);
    // The menu-bar window as a popup next to the tray icon, or as a window of the task bar.
    void applyMenuBarKind(QWidget& w);
    bool isPopup(const QWidget& w) const;

    bool trayPresent_ = true;

    QRect popupAnchor_;
    QPoint popupPointer_;

    std::map<std::string, Factory> factories_;
    std::map<std::string, QPointer<QWidget>> windows_;
};

} // namespace talvora
