// The pieces every window shares: the lock rule's text and behaviour, the switch, the icon table.

#include "ui/widgets/LockRule.h"
#include "ui/widgets/SymbolIcons.h"
#include "ui/widgets/TextStyles.h"
#include "ui/widgets/ToggleSwitch.h"

#include <QHBoxLayout>
#include <QMouseEvent>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

namespace talvora::ui {
namespace {

// Short names for the three permission states, so the table's columns stay narrow.
constexpr auto G = PermissionStatus::granted;
constexpr auto D = PermissionStatus::denied;
constexpr auto N = PermissionStatus::notDetermined;

// In each case, both denied and not-determined count as missing. The names keep the order
// microphone, key monitoring, key synthesis, whichever are missing, and an all-granted row gives
// an empty text.
TEST(LockRule, NamesTheMissingPermissionsInTheirFixedOrder) {
    struct Case {
        PermissionStatus mic, input, access;
        const char* text;
    } cases[] = {
        {G, G, G, ""},
        {G, G, D, "Requires: Key Synthesis"},
        {N, G, G, "Requires: Microphone"},
        {G, N, D, "Requires: Key Monitoring, Key Synthesis"},
        {D, D, N, "Requires: Microphone, Key Monitoring, Key Synthesis"},
    };
    for (const auto& c : cases) EXPECT_EQ(lockReasonText(c.mic, c.input, c.access).toStdString(), c.text);
}

// Through the window, so the click is routed to whatever widget is under the point, as a user's is.
void click(QWidget* w, QPoint at) {
    // mapTo turns the widget-local point into the top-level window's coordinates, because the
    // event is sent to that window's QWindow.
    QTest::mouseClick(w->window()->windowHandle(), Qt::LeftButton, Qt::NoModifier, w->mapTo(w->window(), at));
}

// The switch sits at the right end after a stretch, so (10, 20) of the 300 × 40 row hits the row
// itself, not the switch.
TEST(LockRule, ALockedRowDimsDisablesAndReportsAClickAnywhere) {
    LockableRow row;
    auto* layout = new QHBoxLayout(&row);
    auto* toggle = new ToggleSwitch("Push to Talk");
    layout->addStretch();
    layout->addWidget(toggle);
    row.resize(300, 40);
    row.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&row));
    QSignalSpy clicked(&row, &LockableRow::lockedClicked);

    click(&row, QPoint(10, 20));
    EXPECT_EQ(clicked.count(), 0) << "an unlocked row beside its switch does nothing";
    EXPECT_DOUBLE_EQ(row.opacity(), 1.0);

    // Locking dims the row to 0.7 and disables its switch. A click on the row and one on the
    // disabled switch both count as locked clicks, and the switch stays off.
    row.setLocked(true);
    EXPECT_DOUBLE_EQ(row.opacity(), 0.7);
    EXPECT_FALSE(toggle->isEnabled());
    click(&row, QPoint(10, 20));
    click(toggle, QPoint(5, 5));
    EXPECT_EQ(clicked.count(), 2) << "a click on the row and one on its disabled switch";
    EXPECT_FALSE(toggle->isChecked());

    row.setLocked(false);
    EXPECT_TRUE(toggle->isEnabled());
}

TEST(ToggleSwitch, OnlyTheUsersFlipIsReported) {
    ToggleSwitch s("Background");
    s.show();
    QSignalSpy toggled(&s, &QAbstractButton::toggled);
    // setCheckedSilently changes the state without emitting toggled, so only the later mouse click
    // is counted; that click turns the switch back off.
    s.setCheckedSilently(true);
    EXPECT_TRUE(s.isChecked());
    EXPECT_EQ(toggled.count(), 0);
    QTest::mouseClick(&s, Qt::LeftButton, Qt::NoModifier, QPoint(5, 5));
    EXPECT_FALSE(s.isChecked());
    EXPECT_EQ(toggled.count(), 1);
    EXPECT_EQ(s.accessibleName(), "Background");
}

// Each table entry needs a theme name and a drawing that paints more than 10 visible pixels at 22
// px, so a blank drawing fails. An unknown symbol gives a null icon.
TEST(SymbolIcons, EverySymbolHasAThemeNameAndABundledDrawing) {
    for (const auto& e : symbolIconTable()) {
        EXPECT_FALSE(e.themeName.empty()) << e.symbol;
        QPixmap p = symbolPixmap(e.symbol, 22, red());
        ASSERT_FALSE(p.isNull()) << e.symbol;
        QImage img = p.toImage();
        int painted = 0;
        for (int y = 0; y < img.height(); ++y)
            for (int x = 0; x < img.width(); ++x) painted += qAlpha(img.pixel(x, y)) > 0;
        EXPECT_GT(painted, 10) << e.symbol;
        EXPECT_FALSE(symbolIcon(e.symbol, red()).isNull()) << e.symbol;
    }
    EXPECT_TRUE(symbolIcon("no.such.symbol").isNull());
}

} // namespace
} // namespace talvora::ui
