// The setup window's permission step on the harness display, reached with the real pointer: in a
// Wayland session it says what serves each capability and shows no key access as granted that
// nothing of the session serves, and the card that has the keyboard focus draws a ring.

#include "setup_window/WindowFixture.h"

#include "support/XTestInput.h"
#include "ui/menubar/OnboardingView.h"
#include "ui/menubar/PermissionStep.h"
#include "ui/widgets/PermissionRow.h"

#include <QGuiApplication>
#include <QLabel>
#include <QPushButton>
#include <QTest>

namespace talvora::test {
namespace {

class PermissionStepOnDisplay : public WindowTest {
protected:
    std::unique_ptr<ui::OnboardingView> view;

    // The manager as the application makes it in a session of that kind.
    void remakePermissions(bool wayland) {
        probes.wayland = wayland;
        permissions = std::make_unique<PermissionManager>(probes.make(),
                                                          std::make_unique<FakePermissionFlagStore>(&flags), &clock);
    }
    // The setup window, moved on to its permission step with a click on Next.
    ui::PermissionStep* openPermissionStep(XTestInput& pointer) {
        installModel();
        makeApp(false);
        view = std::make_unique<ui::OnboardingView>(*app, *permissions, [](const QString&) {});
        view->show();
        if (!QTest::qWaitForWindowExposed(view.get()) || !placedForPointer(view.get())) return nullptr;
        if (!waitUntil([&] { return view->nextButton()->isEnabled(); })) return nullptr;
        pointer.click(view->nextButton());
        if (!waitUntil([&] { return view->currentStep() == 2; })) return nullptr;
        spinFor(0.1);
        return view->permissionStep();
    }
};

#define REQUIRE_DISPLAY()                                                                                              \
    TALVORA_REQUIRE(x11);                                                                                              \
    if (QGuiApplication::platformName() != "xcb") GTEST_SKIP() << "needs the harness's display, not offscreen"

TEST_F(PermissionStepOnDisplay, AWaylandSessionNamesWhatServesEachKeyAccessAndShowsNoneGrantedThatIsNotServed) {
    REQUIRE_DISPLAY();
    XTestInput pointer;
    ASSERT_TRUE(pointer.ok());
    probes.backends.holdKey = {"", "This desktop offers no global shortcuts that Talvora can use."};
    probes.backends.paste = {"desktop keyboard (RemoteDesktop portal)", ""};
    for (bool wayland : {false, true}) {
        SCOPED_TRACE(wayland ? "Wayland" : "X11");
        remakePermissions(wayland);
        ui::PermissionStep* step = openPermissionStep(pointer);
        ASSERT_TRUE(step);
        screenshot(*view, wayland ? "setup-permission-step-wayland" : "setup-permission-step-x11");

        EXPECT_EQ(step->waylandNotice()->isVisible(), wayland);
        if (wayland) EXPECT_EQ(step->waylandNotice()->text().toStdString(), waylandSessionNotice(probes.backends));
        // The microphone works the same in either session.
        EXPECT_TRUE(step->card(PermissionType::microphone)->showsGrantedMark());
        ui::PermissionCard* holdKey = step->card(PermissionType::inputMonitoring);
        ui::PermissionCard* paste = step->card(PermissionType::accessibility);
        if (!wayland) {
            EXPECT_TRUE(holdKey->showsGrantedMark());
            EXPECT_TRUE(paste->showsGrantedMark());
            EXPECT_FALSE(step->helpLabel(PermissionType::inputMonitoring)->isVisible());
            view.reset();
            continue;
        }
        // The hold key: XWayland's XInput 2.2 is there, yet nothing serves native programs.
        EXPECT_NE(permissions->status(PermissionType::inputMonitoring), PermissionStatus::granted);
        EXPECT_FALSE(holdKey->showsGrantedMark());
        EXPECT_FALSE(holdKey->showsLimitation());
        EXPECT_TRUE(step->helpLabel(PermissionType::inputMonitoring)->isVisible());
        EXPECT_EQ(step->helpLabel(PermissionType::inputMonitoring)->text().toStdString(),
                  probes.backends.holdKey.whyNone);
        // The paste: the portal serves it whole, and the card names it beside the check mark, with
        // no word of the X server's extensions.
        EXPECT_EQ(permissions->status(PermissionType::accessibility), PermissionStatus::granted);
        EXPECT_TRUE(paste->showsGrantedMark());
        EXPECT_FALSE(paste->showsLimitation());
        EXPECT_EQ(paste->shownBackend().toStdString(), probes.backends.paste.backend);
        EXPECT_EQ(paste->accessibleDescription().toStdString(), probes.backends.paste.backend);
        EXPECT_FALSE(step->helpLabel(PermissionType::accessibility)->isVisible());
        for (auto* card : {holdKey, paste})
            for (auto* label : card->findChildren<QLabel*>())
                EXPECT_FALSE(label->text().contains("XTest") || label->text().contains("XInput"))
                    << label->text().toStdString();

        // Pressing the card that nothing serves checks again and keeps saying what to do.
        pointer.click(holdKey);
        clock.advance(1.0);
        spinFor(0.2);
        EXPECT_FALSE(holdKey->showsGrantedMark());
        EXPECT_TRUE(step->helpLabel(PermissionType::inputMonitoring)->isVisible());
        view.reset();
    }
}

// The share of the left edge (one pixel in) that differs between two pictures of a card.
double edgeChange(const QImage& a, const QImage& b) {
    if (a.size() != b.size() || a.height() <= 24) return 0.0;
    int changed = 0;
    for (int y = 12; y < a.height() - 12; ++y) {
        const QColor p = a.pixelColor(1, y), q = b.pixelColor(1, y);
        changed += std::abs(p.red() - q.red()) + std::abs(p.green() - q.green()) + std::abs(p.blue() - q.blue()) > 60;
    }
    return double(changed) / (a.height() - 24);
}

TEST_F(PermissionStepOnDisplay, TheCardWithTheKeyboardFocusDrawsARing) {
    REQUIRE_DISPLAY();
    XTestInput keyboard;
    ASSERT_TRUE(keyboard.ok());
    probes.xi = false;
    remakePermissions(false);
    ui::PermissionStep* step = openPermissionStep(keyboard);
    ASSERT_TRUE(step);
    ui::PermissionCard* card = step->card(PermissionType::inputMonitoring);
    ASSERT_FALSE(card->hasFocus());
    const QImage unfocused = card->grab().toImage();

    for (int i = 0; i < 12 && !card->hasFocus(); ++i) {
        keyboard.tap("Tab");
        spinFor(0.05);
    }
    ASSERT_TRUE(card->hasFocus()) << "Tab reaches the card";
    spinFor(0.05);
    const QImage focused = card->grab().toImage();
    screenshot(*view, "setup-permission-card-focused");
    EXPECT_GT(edgeChange(unfocused, focused), 0.6) << "the focused card looks as it did without the focus";

    // Space presses the focused card: it checks again and shows what to do.
    keyboard.tap("space");
    EXPECT_TRUE(waitUntil([&] { return step->helpLabel(PermissionType::inputMonitoring)->isVisible(); }, 2.0));

    keyboard.tap("Tab");
    spinFor(0.05);
    ASSERT_FALSE(card->hasFocus());
    EXPECT_LT(edgeChange(unfocused, card->grab().toImage()), 0.2) << "the ring stays after the focus left";
}

} // namespace
} // namespace talvora::test
