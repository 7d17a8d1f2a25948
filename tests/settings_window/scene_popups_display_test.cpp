// The Scenes tab's pop-up panels (the voice actions and the global hotwords) on the harness display,
// opened with the real pointer from a button low on the screen: each stays inside the screen's work
// area, and its last control can be reached and used there.

#include "settings_window/SettingsWindowFixture.h"
#include "support/XTestInput.h"
#include "ui/settings/SceneSettingsTab.h"
#include "ui/widgets/ToggleSwitch.h"

#include <QGuiApplication>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QTabWidget>
#include <QTest>
#include <QToolButton>

namespace talvora::test {
namespace {

class ScenePopupsOnDisplay : public SettingsWindow {
protected:
    QRect workArea() const { return view->screen()->availableGeometry(); }
    // Moves the window so that the button's bottom lies `room` pixels above the work area's bottom.
    void putAbove(const QWidget* button, int room) { ASSERT_TRUE(putAboveWorkAreaBottom(view.get(), button, room)); }
};

TEST_F(ScenePopupsOnDisplay, EachPanelOpenedLowOnTheScreenStaysInTheWorkArea) {
    TALVORA_REQUIRE(x11);
    if (QGuiApplication::platformName() != "xcb") GTEST_SKIP() << "needs the harness's display, not offscreen";
    XTestInput input;
    ASSERT_TRUE(input.ok());
    makeApp(false);
    app->setSmartEditEnabled(true);
    makeView();
    view->tabs()->setCurrentIndex(2);
    ASSERT_TRUE(placedForPointer(view.get()));
    auto* scenes = view->scenesTab();

    // The voice actions: the last switch is whole on the screen and a click on it works.
    for (int room : {40, 8}) {
        SCOPED_TRACE("room below the button " + std::to_string(room));
        QToolButton* button = scenes->voiceActionsButton();
        putAbove(button, room);
        input.click(button);
        ui::FittedPopup* panel = scenes->voiceActionsPopup();
        ASSERT_TRUE(waitUntil([&] { return panel->isVisible(); }));
        spinFor(0.1);
        EXPECT_TRUE(workArea().contains(panel->frameGeometry()));
        EXPECT_FALSE(panel->frameGeometry().intersects(onScreen(button)));
        const auto switches = panel->findChildren<ui::ToggleSwitch*>();
        ASSERT_FALSE(switches.isEmpty());
        ui::ToggleSwitch* last = switches.back();
        panel->bringIntoView(last);
        spinFor(0.05);
        EXPECT_TRUE(workArea().contains(onScreen(last)));
        const bool was = last->isChecked();
        input.click(last);
        EXPECT_TRUE(waitUntil([&] { return last->isChecked() != was; })) << "a click on the last switch";
        screenshot(panel, "scene-voice-actions-low-" + std::to_string(room));
        input.tap("Escape");
        ASSERT_TRUE(waitUntil([&] { return !panel->isVisible(); }));
    }

    // The hotwords: the editor takes typing where the panel opened.
    QPushButton* edit = scenes->hotwordsEditButton();
    putAbove(edit, 20);
    input.click(edit);
    QWidget* panel = scenes->hotwordsEditor()->window();
    ASSERT_TRUE(waitUntil([&] { return panel->isVisible(); }));
    spinFor(0.1);
    EXPECT_TRUE(workArea().contains(panel->frameGeometry()));
    EXPECT_TRUE(workArea().contains(onScreen(scenes->hotwordsEditor())));
    input.click(scenes->hotwordsEditor());
    input.type("Talvora");
    EXPECT_TRUE(waitUntil([&] { return scenes->hotwordsEditor()->toPlainText().contains("Talvora"); }));
    screenshot(panel, "scene-hotwords-low");
    input.tap("Escape");
}

} // namespace
} // namespace talvora::test
