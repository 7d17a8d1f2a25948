// The tray icon docked in the harness's tray (Xvfb + jwm): a click on it opens the menu-bar window
// next to the icon, and a click elsewhere closes it; with long rows, and as rows come and go, the
// window keeps its width inside the work area beside the icon. The clicks are real pointer events (XTest).

#include "menubar_window/MenuBarFixture.h"

#include "app/TalvoraApp.h"
#include "app/TrayIcon.h"
#include "app/WindowRouter.h"
#include "support/X11TestTools.h"
#include "ui/menubar/MenuBarLabel.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QImage>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QToolButton>

#include <cmath>
#include <map>

#include "support/XTestInput.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace talvora::test {
namespace {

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
    return talvora::test::grabScreen(QString::fromStdString((dir / (name + ".png")).string()));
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
    XTestInput pointer;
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
    grabScreen("tray-popup-open");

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

// The desktop's work area (_NET_WORKAREA of the first desktop): the screen less the panel.
QRect workArea() {
    QRect area;
    Display* d = XOpenDisplay(nullptr);
    if (!d) return area;
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(d, DefaultRootWindow(d), XInternAtom(d, "_NET_WORKAREA", False), 0, 4, False, XA_CARDINAL,
                           &type, &format, &count, &after, &data) == Success &&
        data && format == 32 && count >= 4) {
        const auto* v = reinterpret_cast<const long*>(data);
        area = QRect(int(v[0]), int(v[1]), int(v[2]), int(v[3]));
    }
    if (data) XFree(data);
    XCloseDisplay(d);
    return area;
}

TEST_F(TrayOnDisplay, ThePopupFitsTheWorkAreaAtItsWidthBesideTheIconAndGoesBackThereWhenItsSizeChanges) {
    TALVORA_REQUIRE(x11);
    if (QGuiApplication::platformName() != "xcb") GTEST_SKIP() << "needs the harness's display, not offscreen";
    XTestInput pointer;
    ASSERT_TRUE(pointer.ok());
    makeReadyApp();
    app->setEnabled(true);
    const std::string run = [] {
        std::string s;
        while (s.size() < 200) s += "owed";
        return s;
    }();
    addRow("Send the report by Friday.");
    addRow("Remind me to call the dentist.\nAnd book the car in for Tuesday.\nThen the bank.");
    addRow("The notes are at https://example.org/projects/talks/2026/december/agenda-and-minutes-of-the-"
           "planning-meeting.html?section=actions&owner=all");
    addRow(run);
    auto entry = std::make_unique<TalvoraApp>(*app, [] {});
    ASSERT_TRUE(TrayIcon::trayAvailable());
    const QRect icon = dockedIcon(*entry);
    ASSERT_TRUE(icon.isValid()) << "the icon is docked in the tray";
    const QRect area = workArea();
    ASSERT_TRUE(area.isValid()) << "the window manager publishes its work area";
    ASSERT_LT(area.bottom(), icon.top()) << "the panel with the tray lies below the work area";

    auto* view = qobject_cast<ui::MenuBarView*>(entry->windows().window(WindowRouter::menuBarId));
    // Beside the icon: just above it and around it, wholly in the work area, at the panel's width.
    auto expectBesideTheIcon = [&](const char* state) {
        SCOPED_TRACE(state);
        ASSERT_TRUE(view);
        const QRect frame = view->frameGeometry();
        EXPECT_EQ(frame.width(), ui::MenuBarView::panelWidth);
        EXPECT_TRUE(area.contains(frame)) << "at " << frame.x() << "," << frame.y() << " " << frame.width() << "×"
                                          << frame.height() << " in " << area.width() << "×" << area.height();
        EXPECT_LE(frame.bottom(), icon.top());
        EXPECT_LE(icon.top() - frame.bottom(), 12) << "right above the icon";
        EXPECT_TRUE(frame.left() <= icon.center().x() && icon.center().x() <= frame.right() + 1) << "around it";
        for (QWidget* b : {static_cast<QWidget*>(view->settingsButton()), static_cast<QWidget*>(view->quitButton())})
            EXPECT_TRUE(frame.contains(QRect(b->mapToGlobal(QPoint(0, 0)), b->size()))) << "the buttons are shown";
    };

    pointer.click(icon.center());
    ASSERT_TRUE(waitUntil([&] { return entry->windows().isVisible(WindowRouter::menuBarId); }));
    view = qobject_cast<ui::MenuBarView*>(entry->windows().window(WindowRouter::menuBarId));
    ASSERT_TRUE(view);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(view));
    spinFor(0.3);
    grabScreen("tray-popup-long-rows");
    expectBesideTheIcon("four rows, one a link and one a run of 200 letters");
    // The rows wrap within the list, and the list is as tall as its rows.
    auto* scroll = view->recents()->findChild<QScrollArea*>();
    ASSERT_TRUE(scroll);
    int lowest = 0;
    for (auto* l : scroll->widget()->findChildren<QLabel*>()) {
        if (!shownIn(l, scroll->widget())) continue;
        const QRect inList(l->mapTo(scroll->viewport(), QPoint(0, 0)), l->size());
        EXPECT_LE(inList.right(), scroll->viewport()->width()) << l->text().left(40).toStdString();
        EXPECT_GE(l->width(), l->minimumSizeHint().width())
            << "no text is cut short on the right: " << l->text().left(40).toStdString();
        lowest = std::max(lowest, inList.bottom());
    }
    EXPECT_LE(scroll->viewport()->height() - lowest, 20) << "no empty space under the rows";

    // Part of the long run selected with the pointer and copied with Ctrl+C: the text as stored,
    // without what lets it wrap, on the clipboard and in the primary selection.
    QLabel* runLabel = nullptr;
    for (auto* l : scroll->widget()->findChildren<QLabel*>())
        if (QString(l->text()).remove(QChar(0x200B)) == QString::fromStdString(run)) runLabel = l;
    ASSERT_TRUE(runLabel);
    QGuiApplication::clipboard()->clear();
    pointer.drag(runLabel->mapToGlobal(QPoint(2, 4)),
                 runLabel->mapToGlobal(QPoint(runLabel->width() - 4, runLabel->height() - 4)));
    ASSERT_TRUE(runLabel->hasSelectedText()) << "the drag selects text";
    ASSERT_TRUE(xkey({"down:Control_L", "tap:c", "up:Control_L"}));
    ASSERT_TRUE(waitUntil([&] { return !QGuiApplication::clipboard()->text().isEmpty(); })) << "Ctrl+C copies";
    const QString copied = QGuiApplication::clipboard()->text();
    EXPECT_GT(copied.size(), 100) << copied.toStdString();
    EXPECT_TRUE(QString::fromStdString(run).contains(copied)) << copied.toStdString();
    if (QGuiApplication::clipboard()->supportsSelection())
        EXPECT_EQ(QGuiApplication::clipboard()->text(QClipboard::Selection), copied);

    // Rows arriving while it is shown, more than the work area has room for: it grows up to the
    // work area, no further, still beside the icon; the list scrolls.
    for (int i = 0; i < 12; ++i)
        insertRow(std::to_string(i) + ". " + std::string(300, 'x').replace(0, 1, "A") + " end.");
    app->historyManager().refresh(true, false);
    ASSERT_TRUE(waitUntil([&] { return app->historyManager().recentHistory().size() >= 12; }))
        << app->historyManager().recentHistory().size() << " rows";
    spinFor(0.3);
    grabScreen("tray-popup-many-rows");
    expectBesideTheIcon("twelve long rows");
    EXPECT_TRUE(scroll->verticalScrollBar()->isVisible()) << "the list scrolls";
    // "Clear" with the pointer: the popup shrinks from the work area's whole height and is placed
    // beside the icon again.
    QAbstractButton* clear = button(view->recents(), "Clear history");
    ASSERT_TRUE(clear);
    pointer.click(clear->mapToGlobal(clear->rect().center()));
    ASSERT_TRUE(waitUntil([&] { return app->historyManager().recentHistory().empty(); }));
    spinFor(0.3);
    ASSERT_TRUE(entry->windows().isVisible(WindowRouter::menuBarId));
    grabScreen("tray-popup-after-clear");
    expectBesideTheIcon("after Clear");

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
