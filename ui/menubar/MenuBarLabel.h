#pragma once
// The tray icon as the application's label: the status-bar image in the colour of the state (green
// while a hold key is down with background listening on, the tray's glyph colour with it on, dimmed
// with it off), the active scene's tag and "Talvora" in its tooltip (a tray icon carries no text
// beside it). Always alive, so it also refreshes the permissions and runs the eligibility check when
// first shown, and opens the setup window by itself once per problem.

#include "output/rewrite/ASRScene.h"
#include "platform/TrayColours.h"
#include "ui/menubar/SetupOpener.h"

#include <QColor>
#include <QIcon>
#include <QObject>
#include <QString>

#include <functional>

class QPalette;
class QSystemTrayIcon;

namespace talvora {
class AppState;
class Clock;
class PermissionManager;
} // namespace talvora

namespace talvora::ui {

enum class LabelColour { green, primary, secondary };

LabelColour labelColour(bool backgroundListening, bool keyDown);
// The first five characters of the active scene's name; empty for the default scene "clean".
QString sceneTag(const ASRScene& activeScene);
// "Talvora", then the tag on a line of its own when there is one.
QString labelToolTip(const QString& tag);
// The glyph's colour on the tray: the colour the tray names for symbolic icons, else the light or the
// dark that stands out more on the panel's colour, else light (panels are mostly dark).
QColor trayGlyphColour(const TrayColours& tray);
QColor labelColourValue(LabelColour colour, const QColor& glyph);
// The status-bar image as a template in the state's colour, or "TA" when the image is missing.
QIcon labelIcon(LabelColour colour, const QColor& glyph);
// The same on a panel of the palette's window colour.
QIcon labelIcon(LabelColour colour, const QPalette& palette);

class MenuBarLabel : public QObject {
    Q_OBJECT
public:
    static constexpr double setupDelaySeconds = 0.2;

    // openWindow("onboarding") opens the setup window.
    MenuBarLabel(AppState& app, PermissionManager& permissions, QSystemTrayIcon& tray,
                 std::function<void(const QString&)> openWindow, Clock& clock, QObject* parent = nullptr);

    // The label is on screen (at launch): refresh the permissions, run the eligibility check, test.
    void shown();
    // Redraws the icon and tooltip from the state.
    void update();
    void presentLaunchWindowIfNeeded();
    bool presentedForCurrentIssue() const { return opener_.presentedForCurrentIssue(); }
    LabelColour colour() const;
    QString tag() const;

private:
    SetupInputs inputs() const;

    AppState& app_;
    PermissionManager& permissions_;
    QSystemTrayIcon& tray_;
    std::function<void(const QString&)> openWindow_;
    SetupOpener opener_;
    bool anyCached_ = false;
};

} // namespace talvora::ui
