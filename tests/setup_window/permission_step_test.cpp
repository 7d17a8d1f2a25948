// The permission rows and step 2 of the setup window: tints and hints, the microphone picker under a
// granted microphone, and what pressing a card does here.

#include "setup_window/WindowFixture.h"

#include "ui/menubar/PermissionStep.h"
#include "ui/widgets/MicrophonePicker.h"
#include "ui/widgets/PermissionRow.h"
#include "ui/widgets/TextStyles.h"

#include <QLabel>
#include <QPushButton>
#include <QTest>

namespace talvora::test {
namespace {

// G, D and N shorten the three permission statuses so each case row and expectation below fits on
// one line.
constexpr auto G = PermissionStatus::granted;
constexpr auto D = PermissionStatus::denied;
constexpr auto N = PermissionStatus::notDetermined;

// One table drives three pieces for each status: the free colour and hint functions, a microphone
// PermissionCard and an input monitoring PermissionStatusRow, so all three must agree. Denied and
// not determined share the same hint and differ only in tint.
TEST(PermissionRows, TintHintAndGrantButtonFollowTheStatus) {
    struct Case {
        PermissionStatus status;
        QColor tint;
        const char* hint;
    } cases[] = {
        {G, ui::green(), "Permission granted"},
        {D, ui::orange(), "Checks Microphone access again"},
        {N, ui::blue(), "Checks Microphone access again"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ui::permissionStatusColour(c.status), c.tint);
        EXPECT_EQ(ui::permissionAccessibilityHint(c.status, "Microphone").toStdString(), c.hint);
        // The card's accessible description and its tooltip must both carry the hint the free
        // function gives, and the granted mark appears only for G.
        ui::PermissionCard card("mic.fill", "Microphone", permissionDescription(PermissionType::microphone), c.status,
                                true, {});
        EXPECT_EQ(card.showsGrantedMark(), c.status == G);
        EXPECT_EQ(card.accessibleDescription().toStdString(), c.hint);
        EXPECT_EQ(card.toolTip().toStdString(), c.hint);
        // The row is built for input monitoring while the hints are written for the microphone, so
        // the row is checked only for its title and for which of its grant button and granted
        // label is hidden; for every status exactly one of the two is hidden.
        ui::PermissionStatusRow row(PermissionType::inputMonitoring, c.status, {});
        QStringList rowTexts;
        for (auto* l : row.findChildren<QLabel*>()) rowTexts << l->text();
        // The streamed join lists every label the row holds, so a failure shows what the row
        // displayed instead of its title.
        EXPECT_TRUE(rowTexts.contains("Key Monitoring")) << rowTexts.join(" | ").toStdString();
        EXPECT_EQ(row.grantButton()->isHidden(), c.status == G);
        EXPECT_EQ(row.grantedLabel()->isHidden(), c.status != G);
    }
}

class PermissionStepTest : public WindowTest {
protected:
    std::unique_ptr<ui::PermissionStep> step;
    // The app must exist before the step is built, since the step takes the app and the
    // permissions by reference; the exposure wait lets the tests' mouse clicks reach a mapped
    // window.
    void makeStep() {
        makeApp(false);
        step = std::make_unique<ui::PermissionStep>(*app, *permissions);
        step->resize(412, 460);
        step->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(step.get()));
    }
};

TEST_F(PermissionStepTest, TheMicrophonePickerShowsOnlyWhileTheMicrophoneIsGranted) {
    // The probe is turned off and refreshed before the step exists, so the step starts with the
    // microphone missing and the picker hidden.
    probes.mic = false;
    ASSERT_TRUE(refreshAndWait(*permissions));
    makeStep();
    EXPECT_FALSE(step->microphonePicker()->isVisible());
    EXPECT_EQ(step->card(PermissionType::microphone)->accessibleDescription(), "Checks Microphone access again");

    // Pressing the missing microphone checks again and says what to do on this desktop.
    QTest::mouseClick(step->card(PermissionType::microphone), Qt::LeftButton);
    // The press ran with the probe still off, so the microphone stays missing and only its help
    // label appears, holding the microphone's help text.
    EXPECT_TRUE(step->helpLabel(PermissionType::microphone)->isVisible());
    EXPECT_EQ(step->helpLabel(PermissionType::microphone)->text().toStdString(),
              permissionHelpText(PermissionType::microphone));

    // Turning the probe on changes nothing shown by itself; the second press checks again, and the
    // picker appears only once that check has finished, hence the wait.
    probes.mic = true;
    QTest::mouseClick(step->card(PermissionType::microphone), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return step->microphonePicker()->isVisible(); }));
    // With the microphone granted, the help label hides again and the card's description switches
    // to the granted hint.
    EXPECT_FALSE(step->helpLabel(PermissionType::microphone)->isVisible());
    EXPECT_EQ(step->card(PermissionType::microphone)->accessibleDescription(), "Permission granted");
}

TEST_F(PermissionStepTest, InputMonitoringAskedBeforeShowsTheHelpInsteadOfAskingAgain) {
    // The xi probe off and the stored inputMonitoringPermissionRequested flag together make input
    // monitoring read as denied, the case where a request was already made once.
    probes.xi = false;
    flags["inputMonitoringPermissionRequested"] = true;
    ASSERT_TRUE(refreshAndWait(*permissions));
    makeStep();
    EXPECT_EQ(permissions->inputMonitoringStatus(), D);
    // The press shows the input monitoring help and leaves the accessibility help hidden, so each
    // card has its own help label.
    QTest::mouseClick(step->card(PermissionType::inputMonitoring), Qt::LeftButton);
    EXPECT_TRUE(step->helpLabel(PermissionType::inputMonitoring)->isVisible());
    EXPECT_FALSE(step->helpLabel(PermissionType::accessibility)->isVisible());

    // A stale denied accessibility that is in fact present: one press corrects it at once.
    probes.xtest = false;
    // The refresh with xtest off records accessibility as denied; the probe then turns on without
    // another refresh, so only the card press can notice the change.
    ASSERT_TRUE(refreshAndWait(*permissions));
    probes.xtest = true;
    QTest::mouseClick(step->card(PermissionType::accessibility), Qt::LeftButton);
    // The test waits for the manager to report G before checking the card, which takes its mark
    // from that new status.
    ASSERT_TRUE(waitUntil([&] { return permissions->accessibilityStatus() == G; }));
    EXPECT_TRUE(step->card(PermissionType::accessibility)->showsGrantedMark());
}

} // namespace
} // namespace talvora::test
