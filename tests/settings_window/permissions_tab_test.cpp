// The Permissions tab on the harness display, driven by the pointer: the setup window's permission
// rows ("Granted" with its mark, "Grant Access" otherwise), an access granted meanwhile found by its
// row's button, and refreshes that change nothing leaving the rows as they are.

#include "settings_window/SettingsWindowFixture.h"

#include "support/XTestInput.h"
#include "ui/settings/PermissionsSettingsTab.h"
#include "ui/widgets/PermissionRow.h"

#include <QGuiApplication>
#include <QLabel>
#include <QPushButton>
#include <QTabWidget>
#include <QTest>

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

    // A refresh that finds the same statuses keeps every row and its parts.
    QPushButton* button = inputMonitoring->grantButton();
    input.click(tab->refreshButton());
    advance(1.0);
    EXPECT_EQ(tab->row(2), inputMonitoring);
    EXPECT_EQ(inputMonitoring->grantButton(), button);
    EXPECT_EQ(shownTexts(tab), texts);

    // Granted on the desktop meanwhile: the row's button checks again and the row says so.
    *switches.xinput = true;
    input.click(button);
    ASSERT_TRUE(waitLogged("requestPermission called: Input Monitoring"));
    advance(1.0);
    ASSERT_TRUE(waitUntil([&] { return inputMonitoring->grantedLabel()->isVisibleTo(tab); }));
    EXPECT_FALSE(button->isVisibleTo(tab));
    EXPECT_FALSE(tab->onboardingButton()->isVisibleTo(tab));
    screenshot(view.get(), "tab-permissions-granted");
}

} // namespace
} // namespace talvora::test
