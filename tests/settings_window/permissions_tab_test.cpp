// The Permissions tab on the harness display, driven by the pointer: the setup window's permission
// rows ("Granted" with its mark, "Check Again" otherwise) with what grants each access here and
// what to do while it is missing, the result of a check the row's button started, refreshes that
// change nothing leaving the rows as they are, and the polling each window keeps for itself.

#include "settings_window/SettingsWindowFixture.h"

#include "support/FakePermissionFlagStore.h"
#include "support/FakePermissionProbes.h"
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

TEST_F(SettingsWindow, PermissionsTabShowsTheRowsOfTheSetupWindowAndCheckAgainChecksAtOnce) {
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
    EXPECT_EQ(texts.count("Check Again"), 1) << texts.join(" | ").toStdString();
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

    // Still missing: "Check Again" checks again and the row shows that check's result.
    input.click(button);
    ASSERT_TRUE(waitLogged("requestPermission called: Input Monitoring"));
    ASSERT_TRUE(waitUntil([&] { return inputMonitoring->resultLabel()->isVisibleTo(tab); }));
    EXPECT_EQ(inputMonitoring->resultLabel()->text(), "Checked again just now: still missing.");
    EXPECT_TRUE(button->isEnabled());
    EXPECT_EQ(button->text(), "Check Again");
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

    // The note names a button the tab shows, with every access granted as well.
    QString named;
    for (auto* l : tab->findChildren<QLabel*>())
        if (const qsizetype at = l->text().indexOf(" checks at once"); at >= 0)
            named = l->text().left(at).section(QStringLiteral("; "), -1);
    EXPECT_EQ(named.toStdString(), tab->refreshButton()->text().toStdString());
    EXPECT_TRUE(shownTexts(tab).contains(named)) << named.toStdString();
}

// While a check the button started waits (the sound server can take seconds), the button says so
// and the window keeps answering; the result shows in the row when the check is in.
TEST_F(SettingsWindow, CheckAgainSaysItIsCheckingUntilTheCheckIsIn) {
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
    EXPECT_EQ(microphone->grantButton()->text(), "Check Again");
    EXPECT_TRUE(microphone->grantButton()->isEnabled());
    *switches.duringMicrophoneCheck = nullptr;
}

// In a Wayland session the display (XWayland's) offers XTest and XInput 2.2, yet they reach X11
// programs only: the tab says per capability what serves it, a key row served by a back end of the
// session names it in place of "Granted", and one that none serves says why and what to do.
TEST_F(SettingsWindow, AWaylandSessionShowsWhatServesEachKeyRowAndWhatToDoWhereNothingDoes) {
    TALVORA_REQUIRE(x11);
    if (QGuiApplication::platformName() != "xcb") GTEST_SKIP() << "needs the harness's display, not offscreen";
    XTestInput input;
    ASSERT_TRUE(input.ok());
    FakePermissionProbes desktop;
    desktop.backends.holdKey = {"desktop shortcut (GlobalShortcuts portal), bound to Pause", ""};
    desktop.backends.paste = {"", "The desktop did not let Talvora send keys: allow it when it is asked again."};
    std::map<std::string, bool> flags;
    for (bool wayland : {false, true}) {
        SCOPED_TRACE(wayland ? "Wayland" : "X11");
        view.reset();
        app.reset();
        desktop.wayland = wayland;
        permissions = std::make_unique<PermissionManager>(desktop.make(),
                                                          std::make_unique<FakePermissionFlagStore>(&flags), &clock);
        makeApp(false);
        makeView();
        view->tabs()->setCurrentIndex(4);
        ASSERT_TRUE(placedForPointer(view.get()));
        auto* tab = view->permissionsTab();
        // A refresh by the user's click finds the same and keeps what the rows say.
        input.click(tab->refreshButton());
        advance(1.0);
        spinFor(0.1);
        screenshot(view.get(), wayland ? "tab-permissions-wayland" : "tab-permissions-x11");

        EXPECT_EQ(tab->waylandNotice()->isVisibleTo(tab), wayland);
        EXPECT_EQ(tab->keyboardDevicesSwitch() != nullptr, wayland);
        const QStringList texts = shownTexts(tab);
        EXPECT_EQ(texts.count("Granted"), wayland ? 1 : 3) << texts.join(" | ").toStdString();
        EXPECT_TRUE(tab->row(0)->grantedLabel()->isVisibleTo(tab)) << "the microphone works the same";
        ui::PermissionStatusRow* paste = tab->row(1);
        ui::PermissionStatusRow* holdKey = tab->row(2);
        if (!wayland) {
            for (auto* row : {paste, holdKey}) EXPECT_TRUE(row->grantedLabel()->isVisibleTo(tab));
            continue;
        }
        EXPECT_EQ(tab->waylandNotice()->text().toStdString(), waylandSessionNotice(desktop.backends));
        EXPECT_TRUE(tab->waylandNotice()->text().contains("Hold key: desktop shortcut"));
        // The hold key is served whole: its back end in place of "Granted", green, no warning, and
        // what grants it is said in this session's terms.
        EXPECT_TRUE(holdKey->grantedLabel()->isVisibleTo(tab));
        EXPECT_FALSE(holdKey->limitLabel()->isVisibleTo(tab));
        EXPECT_TRUE(texts.contains(QString::fromStdString(desktop.backends.holdKey.backend)))
            << texts.join(" | ").toStdString();
        EXPECT_EQ(holdKey->sourceLabel()->text().toStdString(), permissionSourceText(PermissionType::inputMonitoring, true));
        for (auto* row : {paste, holdKey})
            EXPECT_FALSE(row->sourceLabel()->text().contains("X server")) << row->sourceLabel()->text().toStdString();
        // Nothing serves the paste: it is not shown as granted, and the row says what to do.
        EXPECT_FALSE(paste->grantedLabel()->isVisibleTo(tab));
        EXPECT_TRUE(paste->grantButton()->isVisibleTo(tab));
        EXPECT_TRUE(paste->helpLabel()->isVisibleTo(tab));
        EXPECT_EQ(paste->helpLabel()->text().toStdString(), desktop.backends.paste.whyNone);
    }
    view.reset();
    app.reset();
    permissions.reset(); // before the desktop its checks read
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
