// The controller on the real desktop parts (the harness's X server and sound server): it builds,
// starts its monitors, refuses a hold for want of a model, and shuts down.

#include "ControllerFixture.h"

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
    EXPECT_TRUE(app->textInserter());
    EXPECT_FALSE(app->modelLocalCache().at("0.6B-8bit"));

    int setupRequests = 0;
    QObject::connect(app.get(), &AppState::talvoraOpenOnboarding, [&] { ++setupRequests; });
    app->holdKeyDown();
    app->holdKeyUp();
    EXPECT_EQ(setupRequests, 1);
    EXPECT_FALSE(app->isHolding());

    app->shutdown();
    EXPECT_TRUE(logged("shutdown: done"));
    app.reset();
}

} // namespace
} // namespace talvora::test
