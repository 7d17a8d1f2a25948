// Pictures of the setup window's steps and of the microphone picker, for review, saved under the
// build's artefacts folder.

#include "setup_window/LoopbackModelHub.h"
#include "setup_window/WindowFixture.h"

#include "ui/menubar/OnboardingView.h"
#include "ui/menubar/SpeechModelStep.h"
#include "ui/widgets/MicrophonePicker.h"

#include <QMenu>
#include <QPushButton>
#include <QTest>

namespace talvora::test {
namespace {

// The window is walked through its states in order with a picture at each: the model step before,
// during and after a download from the loopback hub, the permission step missing input monitoring
// and then fully granted, then the microphone picker closed and with its menu open. Each state is
// reached from the previous one, so a failed assert ends the run at the first state not reached.
TEST_F(WindowTest, ScreenshotsOfTheSetupWindowAndThePicker) {
    // The chosen model comes from a loopback hub, slowly enough to be caught halfway.
    LoopbackModelHub hub;
    hub.addRepo(baselineRepo, LoopbackModelHub::tinyModel("tiny-q8"), 65536, 20);
    modelHub = QUrl(hub.baseUrl());
    probes.xi = false;
    ASSERT_TRUE(refreshAndWait(*permissions));
    makeApp(false);
    ui::OnboardingView view(*app, *permissions, [](const QString&) {});
    // This first picture is taken before show() is called.
    screenshot(view, "setup-model-step-before-download");
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));

    // The controller's progress poll runs on the test's clock.
    auto polled = [&](const std::function<bool()>& done) {
        // Each check first moves the test clock on by 0.3 seconds, so the clock-driven progress
        // poll keeps firing while waitUntil waits.
        return waitUntil(
            [&] {
                clock.advance(0.3);
                return done();
            },
            30);
    };
    // Waiting for progress above 0.2 gives the "during" picture a partly filled bar rather than an
    // empty or full one.
    ASSERT_TRUE(polled([&] {
        auto t = app->downloadTask("0.6B-8bit");
        return t && t->progress > 0.2;
    }));
    screenshot(view, "setup-model-step-during-download");
    // The "after" picture needs both the model cached and no download task left in the list.
    ASSERT_TRUE(polled([&] { return ui::modelCached(*app, "0.6B-8bit") && app->downloadTasks().empty(); }));
    app->setSmartEditEnabled(true);
    screenshot(view, "setup-model-step-after-download");

    // Next is pressed only once it is enabled; step index 2 confirms the view moved on to the
    // permission step.
    ASSERT_TRUE(QTest::qWaitFor([&] { return view.nextButton()->isEnabled(); }, 3000));
    QTest::mouseClick(view.nextButton(), Qt::LeftButton);
    ASSERT_EQ(view.currentStep(), 2);
    screenshot(view, "setup-permission-step-missing");
    // With the xi probe on, advancing the clock by 2 seconds lets the permission recheck find
    // everything granted, shown by the continue button appearing.
    probes.xi = true;
    clock.advance(2.0);
    ASSERT_TRUE(QTest::qWaitFor([&] { return view.continueButton()->isVisible(); }, 3000));
    screenshot(view, "setup-permission-step-all-granted");

    ui::MicrophonePicker picker(*app, true);
    picker.resize(320, 32);
    picker.show();
    // The picker is pictured only once the app lists two audio devices, so its menu holds both.
    ASSERT_TRUE(waitUntil([&] { return app->availableAudioDevices().size() == 2; }));
    screenshot(picker, "microphone-picker");
    picker.menu()->popup(picker.mapToGlobal(QPoint(0, picker.height())));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(picker.menu()));
    screenshot(*picker.menu(), "microphone-picker-menu");
    picker.menu()->hide();
}

} // namespace
} // namespace talvora::test
