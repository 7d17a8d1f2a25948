// The tray icon docked in the harness's tray (Xvfb + jwm): a click on it opens the menu-bar window
// next to the icon, and a click elsewhere closes it. The clicks are real pointer events (XTest).

#include "menubar_window/MenuBarFixture.h"

#include "app/TalvoraApp.h"
#include "app/TrayIcon.h"
#include "app/WindowRouter.h"
#include "support/X11TestTools.h"

#include <QGuiApplication>
#include <QScreen>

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

} // namespace
} // namespace talvora::test
