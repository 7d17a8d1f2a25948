// The controller on the real desktop parts (the harness's X server and sound server): it builds,
// starts its monitors, refuses a hold for want of a model, and shuts down; and a hold's text is
// pasted into the window the hold started in.

#include "ControllerFixture.h"
#include "platform/x11/X11FrontApplicationTracker.h"
#include "support/X11TestTools.h"

#include <QTemporaryDir>

#include "support/FrontAppWindows.h"

namespace talvora::test {
namespace {

using DesktopController = ControllerTest;

TEST_F(DesktopController, StartsOnTheRealPlatformAndShutsDown) {
    TALVORA_REQUIRE(x11);
    PreferencesManager().save("enabled", false); // no background capture: the microphone is not ours here
    AppStateServices real;
    real.vadResourceFolders = {home.root() / "no-vad"};
    app = std::make_unique<AppState>(*history, true, real);
    ASSERT_TRUE(waitUntil([&] { return app->engineState() == EngineState::error; }, 10));
    ASSERT_TRUE(app->hotkeyManager());
    EXPECT_TRUE(app->pasteRoad());
    EXPECT_FALSE(app->modelLocalCache().at("0.6B-8bit"));

    int setupRequests = 0;
    QObject::connect(app.get(), &AppState::talvoraOpenOnboarding, [&] { ++setupRequests; });
    app->holdKeyDown();
    app->holdKeyUp();
    EXPECT_EQ(setupRequests, 1);
    EXPECT_FALSE(app->isHolding());

    app->shutdown();
    EXPECT_TRUE(app->isShutDown());
    EXPECT_FALSE(app->audioCaptureManager().isCapturing());
    app.reset();
}

// One application with two windows: the hold starts in the older one, the user brings the newer
// one up during the hold; the text still goes to the older one.
TEST_F(DesktopController, PastesIntoTheWindowTheHoldStartedIn) {
    TALVORA_REQUIRE(x11);
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    FrontApp editor;
    editor.process->start(x11Tool("talvora-front-app"),
                          {"--out", dir.filePath("first.txt"), "--second-out", dir.filePath("second.txt")});
    ASSERT_TRUE(editor.process->waitForStarted(5000));
    const pid_t pid = pid_t(editor.process->processId());
    ASSERT_TRUE(waitUntil([&] { return windowsOf(pid).size() == 2; }, 10));
    const unsigned long first = windowsOf(pid).front(), second = windowsOf(pid).back();
    x11::X11FrontApplicationTracker desktop;
    auto inFront = [&](unsigned long w) {
        return waitUntil([&] { return desktop.frontmost() && desktop.frontmost()->window == w; }, 10);
    };
    ASSERT_TRUE(inFront(second)); // its own start-up activation is over
    spinFor(0.3);
    ASSERT_TRUE(desktop.activateWindow(first));
    ASSERT_TRUE(inFront(first));
    spinFor(0.3);

    installModel();
    auto s = services();
    s.frontApplications = std::make_shared<x11::X11FrontApplicationTracker>();
    s.makePasteRoad = [](FrontApplicationTracker* windows) { return std::make_unique<PasteRoad>(windows); };
    app = std::make_unique<AppState>(*history, true, s);
    ASSERT_TRUE(waitUntil([&] { return app->engineState() == EngineState::ready; }));
    ASSERT_TRUE(waitUntil([&] { return audio.streaming() && !app->isStartingAudioCapture(); }));

    app->holdKeyDown();
    advance(0.24); // held alone for a glance: its bubble shows
    ASSERT_TRUE(waitUntil([&] { return app->isHolding(); }));
    ASSERT_TRUE(desktop.activateWindow(second));
    ASSERT_TRUE(inFront(second));
    speak(1.0);
    app->holdKeyUp();
    ASSERT_TRUE(waitUntil([&] { return !rows().empty(); }));
    advance(0.3);
    EXPECT_TRUE(waitUntil([&] { return readFile(dir.filePath("first.txt")) == "hello world"; }, 10))
        << readFile(dir.filePath("first.txt")).toStdString() << "|"
        << readFile(dir.filePath("second.txt")).toStdString();
    EXPECT_EQ(readFile(dir.filePath("second.txt")), "");
    app->shutdown();
}

} // namespace
} // namespace talvora::test
