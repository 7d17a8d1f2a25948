// The window router: one window per id with its title, contents from the registered factory, and
// a hold that hides only the tray's popup window.
#include "app/WindowRouter.h"

#include "support/Harness.h"

#include <QLabel>
#include <gtest/gtest.h>

using talvora::WindowRouter;
using talvora::test::waitUntil;

TEST(WindowRouter, EachIdIsOneWindowWithItsTitleAndOpeningAgainBringsItBack) {
    WindowRouter router;
    struct Case {
        const char* id;
        const char* title;
    };
    for (const Case& c : {Case{"onboarding", "Welcome to Talvora"}, Case{"debug", "Debug Info"},
                          Case{"settings", "Talvora Settings"}}) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(router.window(c.id), nullptr); // nothing is built before it is opened
        QWidget* first = router.open(c.id);
        ASSERT_NE(first, nullptr);
        EXPECT_EQ(first->windowTitle(), QString::fromUtf8(c.title));
        EXPECT_TRUE(first->isVisible());
        first->close(); // closing hides; the window stays built
        EXPECT_FALSE(router.isVisible(c.id));
        EXPECT_EQ(router.open(c.id), first);
        EXPECT_TRUE(first->isVisible());
    }
    EXPECT_EQ(router.open("no-such-window"), nullptr);
    EXPECT_FALSE(router.registerFactory("no-such-window", [] { return std::make_unique<QWidget>(); }));
}

TEST(WindowRouter, RegisteredContentsReplaceTheEmptyWindow) {
    WindowRouter router;
    QWidget* empty = router.open(WindowRouter::debugId);
    ASSERT_NE(empty, nullptr);
    QPointer<QWidget> gone(empty);
    int made = 0;
    ASSERT_TRUE(router.registerFactory(WindowRouter::debugId, [&made] {
        ++made;
        auto w = std::make_unique<QLabel>("diagnostics");
        return std::unique_ptr<QWidget>(std::move(w));
    }));
    EXPECT_TRUE(gone.isNull()); // the empty window is dropped
    QWidget* real = router.open(WindowRouter::debugId);
    ASSERT_NE(qobject_cast<QLabel*>(real), nullptr);
    EXPECT_EQ(real->windowTitle(), QStringLiteral("Debug Info"));
    router.open(WindowRouter::debugId);
    EXPECT_EQ(made, 1);
}

TEST(WindowRouter, AHoldHidesOnlyTheTrayPopup) {
    WindowRouter router;
    QWidget* settings = router.open(WindowRouter::settingsId);
    QWidget* setup = router.open(WindowRouter::onboardingId);
    QWidget* popup = router.openMenuBarWindow(QRect(1200, 770, 24, 24)); // a popup closes when others open
    ASSERT_TRUE(popup && settings && setup);
    ASSERT_TRUE(waitUntil([&] { return popup->isVisible(); }));
    router.hidePopupWindow();
    EXPECT_FALSE(popup->isVisible());
    EXPECT_TRUE(settings->isVisible());
    EXPECT_TRUE(setup->isVisible());
    // Opening it again shows the same window next to the icon.
    EXPECT_EQ(router.openMenuBarWindow(QRect(1200, 770, 24, 24)), popup);
    EXPECT_TRUE(popup->isVisible());

    // Without a tray it is the application's window: a hold leaves it, closing it minimises it.
    router.setTrayPresent(false);
    EXPECT_FALSE(popup->isVisible()); // made a window of the task bar, hidden until opened
    EXPECT_EQ(router.openMenuBarWindow(QRect()), popup);
    ASSERT_TRUE(waitUntil([&] { return popup->isVisible(); }));
    router.hidePopupWindow();
    EXPECT_TRUE(popup->isVisible());
    popup->close();
    EXPECT_TRUE(popup->isMinimized());
    EXPECT_TRUE(router.isVisible(WindowRouter::menuBarId));
    router.open(WindowRouter::menuBarId);
    EXPECT_FALSE(popup->isMinimized());
    // The tray comes back: a popup again, hidden until its icon is clicked.
    router.setTrayPresent(true);
    EXPECT_FALSE(popup->isVisible());
    router.hidePopupWindow();
    EXPECT_EQ(router.openMenuBarWindow(QRect(1200, 770, 24, 24)), popup);
    ASSERT_TRUE(waitUntil([&] { return popup->isVisible(); }));
    router.hidePopupWindow();
    EXPECT_FALSE(popup->isVisible());
}
