// The menu-bar window's locked mode rows on the harness display, worked with the keyboard alone: Tab
// reaches a locked row, which then draws its focus ring, and Space or Return on it open setup as a
// click does. Unlocked, the focus goes to the row's switch again.

#include "menubar_window/MenuBarFixture.h"

#include "ui/widgets/LockRule.h"
#include "ui/widgets/ToggleSwitch.h"

#include <QGuiApplication>

#include "support/XTestInput.h"

namespace talvora::test {
namespace {

using MenuBarKeysOnDisplay = MenuBarTest;

// Taps Tab until `target` has the focus; false after a full round of the window's focus chain.
bool tabTo(XTestInput& keyboard, QWidget* target) {
    for (int i = 0; i < 24 && !target->hasFocus(); ++i) {
        keyboard.tap("Tab");
        spinFor(0.05);
    }
    return target->hasFocus();
}

// The share of the left edge (one pixel in) that differs between two pictures of a row: where a
// focus ring shows in one and not in the other.
double edgeChange(const QImage& a, const QImage& b) {
    if (a.size() != b.size() || a.height() <= 8) return 0.0;
    int changed = 0;
    for (int y = 4; y < a.height() - 4; ++y) {
        const QColor p = a.pixelColor(1, y), q = b.pixelColor(1, y);
        changed += std::abs(p.red() - q.red()) + std::abs(p.green() - q.green()) + std::abs(p.blue() - q.blue()) > 60;
    }
    return double(changed) / (a.height() - 8);
}

TEST_F(MenuBarKeysOnDisplay, ALockedModeRowTakesTheFocusShowsItAndOpensSetupWithSpaceOrReturn) {
    TALVORA_REQUIRE(x11);
    if (QGuiApplication::platformName() != "xcb") GTEST_SKIP() << "needs the harness's display, not offscreen";
    XTestInput keyboard;
    ASSERT_TRUE(keyboard.ok());
    makeReadyApp();
    grant(false, true, true);
    makeView();
    view->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(view.get()));
    ASSERT_TRUE(view->pushToTalkRow()->isLocked());

    const struct {
        ui::LockableRow* row;
        const char* key;
        const char* shot;
    } cases[] = {{view->pushToTalkRow(), "space", "locked-row-focused-hold"},
                 {view->backgroundRow(), "Return", "locked-row-focused-background"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        opened.clear();
        const QImage unfocused = c.row->grab().toImage();
        ASSERT_TRUE(tabTo(keyboard, c.row)) << "Tab never reaches the locked row";
        spinFor(0.05);
        EXPECT_GT(edgeChange(unfocused, c.row->grab().toImage()), 0.6) << "no focus ring on the focused row";
        screenshot(*view, c.shot);
        const bool hold = app->holdToTalkEnabled();
        keyboard.tap(c.key);
        EXPECT_TRUE(waitUntil([&] { return openedCount("onboarding") == 1; }, 2.0)) << "the key opens setup";
        EXPECT_EQ(app->holdToTalkEnabled(), hold) << "and changes no mode";
    }
    // Away from the row, no ring stays behind.
    const QImage focused = view->backgroundRow()->grab().toImage();
    keyboard.tap("Tab");
    spinFor(0.05);
    ASSERT_FALSE(view->backgroundRow()->hasFocus());
    EXPECT_GT(edgeChange(focused, view->backgroundRow()->grab().toImage()), 0.6) << "the ring stays";

    // Unlocked, the row's switch takes the focus in its place.
    grant(true, true, true);
    ASSERT_FALSE(view->pushToTalkRow()->isLocked());
    EXPECT_EQ(view->pushToTalkRow()->focusPolicy(), Qt::NoFocus);
    EXPECT_TRUE(tabTo(keyboard, view->pushToTalkSwitch()));
    screenshot(*view, "unlocked-switch-focused");
}

} // namespace
} // namespace talvora::test
