// The Permissions tab on the harness display, driven by the pointer: the setup window's permission
// rows ("Granted" with its mark, "Grant Access" otherwise) with what grants each access here and
// what to do while it is missing, the result of a check the row's button started, refreshes that
// change nothing leaving the rows as they are, and the polling each window keeps for itself.

#include "settings_window/SettingsWindowFixture.h"

#include "support/XTestInput.h"
#include "ui/menubar/OnboardingView.h"
#include "ui/menubar/PermissionStep.h"
#include "ui/settings/PermissionsSettingsTab.h"
#include "ui/widgets/PermissionRow.h"

#include <QGuiApplication>
#include <QLabel>
#include <QPushButton>
#include <QTabWidget>
#include <QTest>

#include <atomic>
#include <chrono>
#include <thread>

namespace talvora::test {
namespace {

QStringList shownTexts(QWidget* w) {
    QStringList texts;
    for (auto* l : w->findChildren<QLabel*>())
        if (l->isVisibleTo(w) && !l->text().isEmpty()) texts << l->text();
    for (auto* b : w->findChildren<QPushButton*>())
        if (b->isVisibleTo(w)) texts << b->text();
    return texts;
}

TEST_F(SettingsWindow, PermissionsTabShowsTheRowsOfTheSetupWindowAndGrantAccessChecksAgain) {
    TALVORA_REQUIRE(x11);
    if (QGuiApplication::platformName() != "xcb") GTEST_SKIP() << "needs the harness's display, not offscreen";
    XTestInput input;
    ASSERT_TRUE(input.ok());
    makeApp(false);
    *switches.xinput = false;
    makeView();
    view->tabs()->setCurrentIndex(4);
    ASSERT_TRUE(placedForPointer(view.get()));
    auto* tab = view->permissionsTab();
    ui::PermissionStatusRow* inputMonitoring = tab->row(2);

    const QStringList texts = shownTexts(tab);
    EXPECT_EQ(texts.count("Granted"), 2) << texts.join(" | ").toStdString();
    EXPECT_EQ(texts.count("Grant Access"), 1) << texts.join(" | ").toStdString();
    for (const char* own : {"Request", "Denied", "Not Determined"}) EXPECT_FALSE(texts.contains(own)) << own;
    EXPECT_TRUE(inputMonitoring->grantButton()->isVisibleTo(tab));
    EXPECT_TRUE(tab->row(0)->grantedLabel()->isVisibleTo(tab));
    screenshot(view.get(), "tab-permissions-missing");

    // Each row says what grants it here; the missing one also what to do, and nothing points to a
    // settings page this desktop does not have.
    EXPECT_EQ(inputMonitoring->sourceLabel()->text().toStdString(),
              permissionSourceText(PermissionType::inputMonitoring));
    EXPECT_TRUE(inputMonitoring->helpLabel()->isVisibleTo(tab));
    EXPECT_EQ(inputMonitoring->helpLabel()->text().toStdString(), permissionHelpText(PermissionType::inputMonitoring));
    EXPECT_FALSE(tab->row(0)->helpLabel()->isVisibleTo(tab)) << "the microphone is there";
    EXPECT_TRUE(tab->row(0)->sourceLabel()->isVisibleTo(tab));
    for (const QString& t : texts) EXPECT_FALSE(t.contains("System Settings")) << t.toStdString();
    EXPECT_FALSE(inputMonitoring->resultLabel()->isVisibleTo(tab));

    // A refresh that finds the same statuses keeps every row and its parts.
    QPushButton* button = inputMonitoring->grantButton();
    input.click(tab->refreshButton());
    advance(1.0);
    spinFor(0.1);
    EXPECT_EQ(tab->row(2), inputMonitoring);
    EXPECT_EQ(inputMonitoring->grantButton(), button);
    EXPECT_EQ(shownTexts(tab), texts);

    // Still missing: "Grant Access" checks again and the row shows that check's result.
    input.click(button);
    ASSERT_TRUE(waitLogged("requestPermission called: Input Monitoring"));
    ASSERT_TRUE(waitUntil([&] { return inputMonitoring->resultLabel()->isVisibleTo(tab); }));
    EXPECT_EQ(inputMonitoring->resultLabel()->text(), "Checked again just now: still missing.");
    EXPECT_TRUE(button->isEnabled());
    EXPECT_EQ(button->text(), "Grant Access");
    screenshot(view.get(), "tab-permissions-checked-still-missing");

    // Granted on the desktop meanwhile: the row's button checks again and the row says so.
    *switches.xinput = true;
    input.click(button);
    advance(1.0);
    ASSERT_TRUE(waitUntil([&] { return inputMonitoring->grantedLabel()->isVisibleTo(tab); }));
    EXPECT_FALSE(button->isVisibleTo(tab));
    EXPECT_FALSE(inputMonitoring->helpLabel()->isVisibleTo(tab));
    EXPECT_FALSE(inputMonitoring->resultLabel()->isVisibleTo(tab));
    EXPECT_FALSE(tab->onboardingButton()->isVisibleTo(tab));
    screenshot(view.get(), "tab-permissions-granted");
}

// While a check the button started waits (the sound server can take seconds), the button says so
// and the window keeps answering; the result shows in the row when the check is in.
TEST_F(SettingsWindow, GrantAccessSaysItIsCheckingUntilTheCheckIsIn) {
    TALVORA_REQUIRE(x11);
    if (QGuiApplication::platformName() != "xcb") GTEST_SKIP() << "needs the harness's display, not offscreen";
    XTestInput input;
    ASSERT_TRUE(input.ok());
    makeApp(false);
    setPermissions(false, true, true);
    makeView();
    view->tabs()->setCurrentIndex(4);
    ASSERT_TRUE(placedForPointer(view.get()));
    auto* microphone = view->permissionsTab()->row(0);
    ASSERT_TRUE(microphone->helpLabel()->isVisibleTo(view.get()));

    auto gate = std::make_shared<std::atomic<bool>>(false);
    *switches.duringMicrophoneCheck = [gate] {
        for (int i = 0; i < 400 && !*gate; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    };
    input.click(microphone->grantButton());
    EXPECT_EQ(microphone->grantButton()->text(), "Checking…");
    EXPECT_FALSE(microphone->grantButton()->isEnabled());
    screenshot(view.get(), "tab-permissions-checking");
    *gate = true;
    ASSERT_TRUE(waitUntil([&] { return microphone->resultLabel()->isVisibleTo(view.get()); }));
    EXPECT_EQ(microphone->grantButton()->text(), "Grant Access");
    EXPECT_TRUE(microphone->grantButton()->isEnabled());
    *switches.duringMicrophoneCheck = nullptr;
}

// The settings window and the setup window poll on their own account: closing settings leaves the
// setup window's statuses following the desktop.
TEST_F(SettingsWindow, ClosingSettingsKeepsTheSetupWindowPolling) {
    makeApp(false);
    makeView();
    ui::OnboardingView setup(*app, *permissions, [](const QString&) {});
    setup.show();
    spinFor(0.05);
    view->close();
    spinFor(0.05);
    EXPECT_TRUE(permissions->isMonitoring());
    *switches.xtest = false;
    advance(2.5);
    ASSERT_TRUE(waitUntil([&] { return permissions->accessibilityStatus() == PermissionStatus::denied; }));
    EXPECT_TRUE(setup.permissionStep()->card(PermissionType::accessibility)->status() == PermissionStatus::denied);
    screenshot(&setup, "setup-polling-after-settings-closed");

    // And the other way round: the setup window closing leaves settings polling.
    view->show();
    spinFor(0.05);
    setup.close();
    spinFor(0.05);
    EXPECT_TRUE(permissions->isMonitoring());
    view->close();
    spinFor(0.05);
    EXPECT_FALSE(permissions->isMonitoring()) << "the last polling window is gone";
}

} // namespace
} // namespace talvora::test
