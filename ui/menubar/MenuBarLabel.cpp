/*
 * Drives the tray icon from the controller's state and decides when to open the setup window
 * unasked. Free functions map state to a colour, a scene tag and a tooltip; they pick a glyph
 * colour that stands out on the panel and paint the icon at several sizes. MenuBarLabel redraws
 * through update on display signals. Engine, status, cache and permission changes pass
 * labelShouldOpenSetup's verdict to the SetupOpener, which is built with the setup delay and a
 * callback that opens "onboarding".
 */
#include "ui/menubar/MenuBarLabel.h"

#include "app/AppState.h"
#include "base/Utf8Text.h"
#include "core/PreferenceKeys.h"
#include "core/PreferencesManager.h"
#include "core/RuntimeResources.h"
#include "platform/Platform.h"
#include "ui/widgets/TextStyles.h"

#include <QFont>
#include <QGuiApplication>
#include <QPainter>
#include <QPalette>
#include <QSystemTrayIcon>
#include <QTimer>

#include <algorithm>
#include <cmath>

namespace talvora::ui {

// With background listening off the label is always dimmed, whatever the key; with it on, a held
// key turns it green. So (true,false) gives primary and (false,true) gives secondary.
LabelColour labelColour(bool backgroundListening, bool keyDown) {
    if (!backgroundListening) return LabelColour::secondary;
    return keyDown ? LabelColour::green : LabelColour::primary;
}

QString sceneTag(const ASRScene& scene) {
    // The built-in "clean" scene shows no tag; any other name is cut to five characters by
    // text::firstCharacters.
    if (scene.id == "clean") return {};
    return QString::fromStdString(text::firstCharacters(scene.name, 5));
}

QString labelToolTip(const QString& tag) {
    // With no tag the tooltip is just the name, so it never ends in an empty line.
    return tag.isEmpty() ? QStringLiteral("Talvora") : QStringLiteral("Talvora\n") + tag;
}

namespace {
// WCAG relative luminance and contrast ratio.
double luminance(const QColor& c) {
    // sRGB channels in 0..1 are linearised, with the 0.03928 knee separating the linear and power
    // segments.
    auto linear = [](double v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
    return 0.2126 * linear(c.redF()) + 0.7152 * linear(c.greenF()) + 0.0722 * linear(c.blueF());
}
double contrast(const QColor& a, const QColor& b) {
    const double la = luminance(a), lb = luminance(b);
    // The brighter luminance goes on top, so the ratio is at least 1. The added 0.05 makes black
    // against black exactly 1 instead of dividing by zero.
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}
} // namespace

QColor trayGlyphColour(const TrayColours& tray) {
    const QColor light(0xf2, 0xf2, 0xf2), dark(0x1e, 0x1e, 0x1e);
    // A valid foreground from the tray wins outright; the background is used only without one.
    if (tray.foreground && tray.foreground->isValid()) return *tray.foreground;
    if (tray.background && tray.background->isValid())
        return contrast(dark, *tray.background) > contrast(light, *tray.background) ? dark : light;
    return light;
}

QColor labelColourValue(LabelColour colour, const QColor& glyph) {
    switch (colour) {
    case LabelColour::green: return green();
    case LabelColour::primary: return glyph;
    // The dimmed state is the glyph colour at 60% opacity, not a separate colour.
    case LabelColour::secondary: return withOpacity(glyph, 0.6);
    }
    // Reached only for a value outside the enum's three names.
    return glyph;
}

QIcon labelIcon(LabelColour colour, const QPalette& palette) {
    // Only the palette's window colour is passed, as the panel background, so the contrast rule
    // picks light or dark.
    return labelIcon(colour, trayGlyphColour({std::nullopt, palette.color(QPalette::Window)}));
}

QIcon labelIcon(LabelColour colour, const QColor& glyph) {
    const QColor c = labelColourValue(colour, glyph);
    QIcon icon;
    const auto image = RuntimeResources::statusBarIcon();
    // One pixmap per common tray size, so the icon can use the nearest size instead of scaling a
    // single image.
    for (int size : {16, 22, 24, 32, 48}) {
        QPixmap pixmap(size, size);
        pixmap.fill(Qt::transparent);
        QPainter p(&pixmap);
        p.setRenderHint(QPainter::Antialiasing);
        p.setRenderHint(QPainter::SmoothPixmapTransform);
        if (image && !image->isNull()) {
            // A template image: its shape, in the label's colour.
            const QImage scaled = image->scaled(size, size, Qt::KeepAspectRatio, Qt::SmoothTransformation);
            // Integer halves centre the scaled image: a 22x16 result in a 22 px pixmap is drawn at
            // (0,3).
            p.drawImage(QPoint((size - scaled.width()) / 2, (size - scaled.height()) / 2), scaled);
            // SourceIn keeps the alpha of what was drawn, so the fill recolours the shape and
            // leaves the rest transparent.
            p.setCompositionMode(QPainter::CompositionMode_SourceIn);
            p.fillRect(pixmap.rect(), c);
        } else {
            QFont f = QGuiApplication::font();
            f.setBold(true);
            // The text height is 14/22 of the side, at least 6 px: 16 gives 10, 22 gives 14 and 48
            // gives 30.
            f.setPixelSize(std::max(6, size * 14 / 22));
            p.setFont(f);
            p.setPen(c);
            p.drawText(pixmap.rect(), Qt::AlignCenter, QStringLiteral("TA"));
        }
        // The painter is ended so all drawing is finished before the pixmap goes to the icon.
        p.end();
        icon.addPixmap(pixmap);
    }
    return icon;
}

MenuBarLabel::MenuBarLabel(AppState& app, PermissionManager& permissions, QSystemTrayIcon& tray,
                           std::function<void(const QString&)> openWindow, Clock& clock, QObject* parent)
    : QObject(parent), app_(app), permissions_(permissions), tray_(tray), openWindow_(std::move(openWindow)),
      opener_(clock, setupDelaySeconds, [this] {
          if (openWindow_) openWindow_(QStringLiteral("onboarding"));
      }) {
    // Taken at construction, so the cache signal below reacts only to a change between no model
    // cached and some cached.
    anyCached_ = anyModelCached(app_.modelLocalCache());
    for (auto signal : {&AppState::enabledChanged, &AppState::isHoldingChanged, &AppState::selectedSceneIdChanged,
                        &AppState::customScenesChanged})
        connect(&app_, signal, this, &MenuBarLabel::update);
    connect(&app_, &AppState::engineStateChanged, this, &MenuBarLabel::presentLaunchWindowIfNeeded);
    connect(&app_, &AppState::statusMessageChanged, this, &MenuBarLabel::presentLaunchWindowIfNeeded);
    connect(&app_, &AppState::modelLocalCacheChanged, this, [this] {
        const bool cached = anyModelCached(app_.modelLocalCache());
        if (cached == anyCached_) return;
        anyCached_ = cached;
        presentLaunchWindowIfNeeded();
    });
    auto onPermission = [this] {
        // A permission change may make the controller eligible, so initialisation is retried
        // before the setup test.
        app_.initializeIfEligible();
        presentLaunchWindowIfNeeded();
    };
    connect(&permissions_, &PermissionManager::microphoneStatusChanged, this, onPermission);
    connect(&permissions_, &PermissionManager::inputMonitoringStatusChanged, this, onPermission);
    connect(&permissions_, &PermissionManager::accessibilityStatusChanged, this, onPermission);
    // The controller's request opens the window at the next turn, with no test and no delay.
    connect(&app_, &AppState::talvoraOpenOnboarding, this, [this] {
        QTimer::singleShot(0, this, [this] {
            if (openWindow_) openWindow_(QStringLiteral("onboarding"));
        });
    });
    // Draws the first icon and tooltip before any signal arrives.
    update();
}

void MenuBarLabel::shown() {
    // Permissions are refreshed first because both the eligibility check and the setup test read
    // them.
    permissions_.refreshAllPermissions();
    app_.initializeIfEligible();
    presentLaunchWindowIfNeeded();
}

// Recording shows for a hold that shows its bubble, never for a key-down that turns out to be typing.
LabelColour MenuBarLabel::colour() const { return labelColour(app_.enabled(), app_.isHolding()); }

QString MenuBarLabel::tag() const { return sceneTag(app_.activeScene()); }

void MenuBarLabel::update() {
    // The panel's colours, not the application's palette: the icon sits on the panel.
    tray_.setIcon(labelIcon(colour(), trayGlyphColour(platform().trayColours())));
    tray_.setToolTip(labelToolTip(tag()));
}

SetupInputs MenuBarLabel::inputs() const { return setupInputs(app_, permissions_); }

// Each call works out the inputs again and leaves it to opener_ whether this is a problem to open
// the window for.
void MenuBarLabel::presentLaunchWindowIfNeeded() { opener_.evaluate(labelShouldOpenSetup(inputs())); }

} // namespace talvora::ui
