// The tray icon docked in the harness's tray (Xvfb + jwm): a click on it opens the menu-bar window
// next to the icon, and a click elsewhere closes it. The clicks are real pointer events (XTest).

#include "menubar_window/MenuBarFixture.h"

#include "app/TalvoraApp.h"
#include "app/TrayIcon.h"
#include "app/WindowRouter.h"
#include "support/X11TestTools.h"
#include "ui/menubar/MenuBarLabel.h"

#include <QGuiApplication>
#include <QImage>
#include <QScreen>

#include <cmath>
#include <map>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace talvora::test {
namespace {

// A left click at a point of the screen, as the user's pointer would make it.
class XPointer {
public:
    XPointer() : dpy_(XOpenDisplay(nullptr)) {}
    ~XPointer() {
        if (dpy_) XCloseDisplay(dpy_);
    }
    bool ok() const { return dpy_ != nullptr; }
    void click(QPoint at) {
        XTestFakeMotionEvent(dpy_, -1, at.x(), at.y(), CurrentTime);
        XSync(dpy_, False);
        spinFor(0.05);
        XTestFakeButtonEvent(dpy_, 1, True, CurrentTime);
        XSync(dpy_, False);
        spinFor(0.05);
        XTestFakeButtonEvent(dpy_, 1, False, CurrentTime);
        XSync(dpy_, False);
    }

private:
    Display* dpy_;
};

// WCAG contrast ratio of two colours (1 to 21).
double contrast(QColor a, QColor b) {
    auto lum = [](QColor c) {
        auto lin = [](double v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
        return 0.2126 * lin(c.redF()) + 0.7152 * lin(c.greenF()) + 0.0722 * lin(c.blueF());
    };
    const double la = lum(a), lb = lum(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// The docked icon's place once the tray holds it still.
QRect dockedIcon(TalvoraApp& entry) {
    if (!waitUntil([&] {
            const QRect g = entry.tray().geometry();
            return entry.tray().isVisible() && g.isValid() && g.width() > 0 && g.x() > 0;
        }))
        return {};
    QRect icon = entry.tray().geometry();
    waitUntil([&] {
        spinFor(0.2);
        const QRect now = entry.tray().geometry();
        const bool still = now == icon;
        icon = now;
        return still;
    });
    return icon;
}

QImage grabScreen(const std::string& name) {
    const auto dir = std::filesystem::path(TALVORA_BINARY_DIR) / "artefacts" / "menubar";
    std::filesystem::create_directories(dir);
    const QString file = QString::fromStdString((dir / (name + ".png")).string());
    QProcess grab;
    grab.start(x11Tool("talvora-screen-grab"), {file});
    grab.waitForFinished(10000);
    return QImage(file);
}

// The colour that fills most of the area (the panel behind the icons).
QColor commonColour(const QImage& shot, QRect area) {
    std::map<QRgb, int> counts;
    area &= shot.rect();
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x) ++counts[shot.pixel(x, y) & 0xffffff];
    QRgb best = 0;
    int most = -1;
    for (auto [rgb, n] : counts)
        if (n > most) best = rgb, most = n;
    return QColor(best);
}

// The pixel of the area that stands out most against the colour.
QColor strongestAgainst(const QImage& shot, QRect area, QColor against) {
    QColor best = against;
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x) {
            const QColor c(shot.pixel(x, y));
            if (contrast(c, against) > contrast(best, against)) best = c;
        }
    return best;
}

// Sets (or with no values, deletes) _NET_SYSTEM_TRAY_COLORS on the tray's manager window.
void setTrayColours(const std::vector<unsigned long>& values) {
    Display* d = XOpenDisplay(nullptr);
    if (!d) return;
    const Window manager = XGetSelectionOwner(d, XInternAtom(d, "_NET_SYSTEM_TRAY_S0", False));
    const Atom colours = XInternAtom(d, "_NET_SYSTEM_TRAY_COLORS", False);
    if (manager && values.empty())
        XDeleteProperty(d, manager, colours);
    else if (manager)
        XChangeProperty(d, manager, colours, XA_CARDINAL, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(values.data()), int(values.size()));
    XSync(d, False);
    XCloseDisplay(d);
}

TEST(TrayGlyphColour, TheTraysOwnColourElseTheOneThatStandsOutElseLight) {
    const QColor light(0xf2, 0xf2, 0xf2), dark(0x1e, 0x1e, 0x1e), orange(255, 128, 0);
    struct Case {
        TrayColours tray;
        QColor glyph;
    } cases[] = {
        {{std::nullopt, QColor(0x55, 0x55, 0x55)}, light}, // jwm's grey
        {{std::nullopt, QColor(0x20, 0x24, 0x28)}, light},
        {{std::nullopt, QColor(0xee, 0xee, 0xec)}, dark}, // a light theme's panel
        {{std::nullopt, QColor(0x9a, 0xb0, 0xc8)}, dark},
        {{orange, QColor(0x20, 0x24, 0x28)}, orange}, // the tray's word wins
        {{}, light},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ui::trayGlyphColour(c.tray), c.glyph)
            << (c.tray.background ? c.tray.background->name().toStdString() : "");
        if (c.tray.background && !c.tray.foreground)
            EXPECT_GE(contrast(c.glyph, *c.tray.background), 4.5) << c.tray.background->name().toStdString();
    }
    // Dimmed with background listening off, green during a hold.
    EXPECT_EQ(ui::labelColourValue(ui::LabelColour::secondary, light).alphaF(), 0.6f);
    EXPECT_EQ(ui::labelColourValue(ui::LabelColour::primary, orange), orange);
}

class TrayOnDisplay : public MenuBarTest {};

TEST_F(TrayOnDisplay, AClickOnTheIconOpensThePopupNextToItAndAClickElsewhereClosesIt) {
    TALVORA_REQUIRE(x11);
    if (QGuiApplication::platformName() != "xcb") GTEST_SKIP() << "needs the harness's display, not offscreen";
    XPointer pointer;
    ASSERT_TRUE(pointer.ok());
    makeReadyApp(); // nothing to set up: no setup window comes in the way
    app->setEnabled(true);
    addRow("A transcript from earlier, so the list has a row.");
    auto entry = std::make_unique<TalvoraApp>(*app, [] {});
    ASSERT_TRUE(TrayIcon::trayAvailable());
    ASSERT_TRUE(waitUntil([&] {
        const QRect g = entry->tray().geometry();
        return entry->tray().isVisible() && g.isValid() && g.width() > 0 && g.x() > 0;
    })) << "the icon is docked in the tray";
    // The tray may lay its icons out again once ours is docked: wait until its place holds still.
    QRect icon = entry->tray().geometry();
    ASSERT_TRUE(waitUntil([&] {
        spinFor(0.2);
        const QRect now = entry->tray().geometry();
        const bool still = now == icon;
        icon = now;
        return still;
    })) << "the icon keeps moving";
    const QRect screen = QGuiApplication::primaryScreen()->geometry();

    pointer.click(icon.center());
    ASSERT_TRUE(waitUntil([&] { return entry->windows().isVisible(WindowRouter::menuBarId); }))
        << "the popup opens on a click on the icon at " << icon.x() << "," << icon.y();
    QWidget* popup = entry->windows().window(WindowRouter::menuBarId);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(popup));
    spinFor(0.3);
    const QRect frame = popup->frameGeometry();
    // The harness's tray runs along the bottom: the popup sits just above the icon, around it.
    EXPECT_LE(frame.bottom(), icon.top()) << "not over the icon";
    EXPECT_LE(icon.top() - frame.bottom(), 12) << "right above it";
    EXPECT_TRUE(frame.left() <= icon.center().x() && icon.center().x() <= frame.right() + 1) << "around it";
    EXPECT_TRUE(screen.contains(frame)) << "inside the screen";
    QProcess grab;
    const auto dir = std::filesystem::path(TALVORA_BINARY_DIR) / "artefacts" / "menubar";
    std::filesystem::create_directories(dir);
    grab.start(x11Tool("talvora-screen-grab"), {QString::fromStdString((dir / "tray-popup-open.png").string())});
    grab.waitForFinished(10000);

    pointer.click(QPoint(200, 200));
    EXPECT_TRUE(waitUntil([&] { return !entry->windows().isVisible(WindowRouter::menuBarId); }))
        << "a click elsewhere closes it";

    // And it opens again at the next click on the icon.
    pointer.click(icon.center());
    EXPECT_TRUE(waitUntil([&] { return entry->windows().isVisible(WindowRouter::menuBarId); }));
    pointer.click(QPoint(200, 200));
    EXPECT_TRUE(waitUntil([&] { return !entry->windows().isVisible(WindowRouter::menuBarId); }));
    entry.reset();
}

TEST_F(TrayOnDisplay, TheGlyphStandsOutOnThePanel) {
    TALVORA_REQUIRE(x11);
    if (QGuiApplication::platformName() != "xcb") GTEST_SKIP() << "needs the harness's display, not offscreen";
    makeReadyApp();
    app->setEnabled(true);
    auto entry = std::make_unique<TalvoraApp>(*app, [] {});
    ASSERT_TRUE(TrayIcon::trayAvailable());
    const QRect icon = dockedIcon(*entry);
    ASSERT_TRUE(icon.isValid()) << "the icon is docked in the tray";
    spinFor(0.3);

    // As drawn at start-up. The panel's own colour: what fills the tray around the icon (jwm's is a dark grey).
    QImage shot = grabScreen("tray-icon-on-panel");
    ASSERT_FALSE(shot.isNull());
    const QColor panel = commonColour(shot, icon.adjusted(-6, 0, 6, 0));
    const QColor glyph = strongestAgainst(shot, icon, panel);
    EXPECT_GE(contrast(glyph, panel), 4.5)
        << "glyph " << glyph.name().toStdString() << " on the panel's " << panel.name().toStdString();

    // A tray that names its colour for symbolic icons gets the glyph in it.
    setTrayColours({0xffff, 0x8000, 0x0000, 0xffff, 0, 0, 0xffff, 0xffff, 0, 0, 0xffff, 0});
    app->setEnabled(false);
    app->setEnabled(true);
    spinFor(0.5);
    shot = grabScreen("tray-icon-in-the-trays-colour");
    setTrayColours({});
    const QColor named = strongestAgainst(shot, icon, panel);
    EXPECT_NEAR(named.red(), 255, 40) << named.name().toStdString();
    EXPECT_NEAR(named.green(), 128, 40) << named.name().toStdString();
    EXPECT_LT(named.blue(), 60) << named.name().toStdString();
    entry.reset();
}

} // namespace
} // namespace talvora::test
