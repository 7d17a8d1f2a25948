// Pictures of the setup window's steps and of the microphone picker, for review, saved under the
// build's artefacts folder.

#include "setup_window/WindowFixture.h"

#include "ui/menubar/OnboardingView.h"
#include "ui/menubar/SpeechModelStep.h"
#include "ui/widgets/MicrophonePicker.h"

#include <QMenu>
#include <QPushButton>
#include <QTest>

namespace talvora::test {
namespace {

TEST_F(WindowTest, ScreenshotsOfTheSetupWindowAndThePicker) {
    probes.xi = false;
    permissions->refreshAllPermissions();
    makeApp(false);
    ui::OnboardingView view(*app, *permissions, [](const QString&) {});
    view.setQuitApplication([] {});
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    screenshot(view, "setup-model-step-before-download");

    // The controller of this build publishes no download progress: the step is shown one directly.
    DownloadTask task;
    task.model = "0.6B-8bit";
    task.progress = 0.42;
    task.desc = "403 MB / 960 MB";
    view.modelStep()->showStatus(ui::modelStepStatus(task, false, std::nullopt));
    screenshot(view, "setup-model-step-during-download");

    // The transfer the opening started (to an unreachable hub) gives way to a model put in place.
    app->cancelModelDownload("0.6B-8bit");
    installModel();
    app->refreshModelCacheStatusLocal();
    app->setSmartEditEnabled(true);
    screenshot(view, "setup-model-step-after-download");

    ASSERT_TRUE(QTest::qWaitFor([&] { return view.nextButton()->isEnabled(); }, 3000));
    QTest::mouseClick(view.nextButton(), Qt::LeftButton);
    ASSERT_EQ(view.currentStep(), 2);
    screenshot(view, "setup-permission-step-missing");
    probes.xi = true;
    clock.advance(2.0);
    ASSERT_TRUE(QTest::qWaitFor([&] { return view.continueButton()->isVisible(); }, 3000));
    screenshot(view, "setup-permission-step-all-granted");

    ui::MicrophonePicker picker(*app, true);
    picker.resize(320, 32);
    picker.show();
    ASSERT_TRUE(waitUntil([&] { return app->availableAudioDevices().size() == 2; }));
    screenshot(picker, "microphone-picker");
    picker.menu()->popup(picker.mapToGlobal(QPoint(0, picker.height())));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(picker.menu()));
    screenshot(*picker.menu(), "microphone-picker-menu");
    picker.menu()->hide();
}

} // namespace
} // namespace talvora::test
