// Where a pop-up list opens from its button inside the screen's work area: below when it fits,
// else above, else on the roomier side cut to what that side holds (the list then scrolls), and
// moved sideways into the area.

#include "ui/widgets/FittedPopup.h"

#include <gtest/gtest.h>

namespace talvora::test {
namespace {

TEST(FittedPopupGeometry, BelowAboveOrTheRoomierSideAlwaysInsideTheWorkArea) {
    const QRect area(0, 0, 1366, 736); // a 1366 × 768 screen less a 32-pixel panel
    const QSize list(340, 430);
    struct Case {
        const char* name;
        QRect button;
        QSize wanted;
        QRect expected;
    } cases[] = {
        {"room below", QRect(100, 100, 300, 28), list, QRect(100, 130, 340, 430)},
        {"room only above", QRect(100, 600, 300, 28), list, QRect(100, 168, 340, 430)},
        {"exactly the room below", QRect(100, 276, 300, 28), list, QRect(100, 306, 340, 430)},
        // 10 rows at a large font: neither side holds them; the larger side, cut to fit.
        {"taller than either side, more room below", QRect(100, 300, 300, 28), QSize(340, 700),
         QRect(100, 330, 340, 406)},
        {"taller than either side, more room above", QRect(100, 420, 300, 28), QSize(340, 700),
         QRect(100, 0, 340, 418)},
        {"button at the right edge", QRect(1200, 100, 160, 28), list, QRect(1026, 130, 340, 430)},
        {"wider than the area", QRect(10, 100, 100, 28), QSize(2000, 100), QRect(0, 130, 1366, 100)},
    };
    for (const auto& c : cases) {
        const QRect got = ui::fittedPopupGeometry(c.button, c.wanted, area);
        EXPECT_EQ(got, c.expected) << c.name << ": " << got.x() << "," << got.y() << " " << got.width() << "x"
                                   << got.height();
        EXPECT_TRUE(area.contains(got)) << c.name;
        EXPECT_FALSE(got.intersects(c.button)) << c.name;
    }
}

} // namespace
} // namespace talvora::test
