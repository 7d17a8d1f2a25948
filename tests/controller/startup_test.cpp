// Start-up and engine loading: the eligibility check, the retries on a manual clock, permanent
// failures, a model change while a load runs, and the activation tracking.

#include "ControllerFixture.h"

namespace talvora::test {
namespace {

using Startup = ControllerTest;

TEST_F(Startup, LoadsAndBecomesReadyDespiteAMissingVoiceActivityModel) {
    ASSERT_FALSE(std::filesystem::exists(home.root() / "no-vad")); // no voice-activity model to find
    makeReadyApp();
    EXPECT_EQ(app->engineState(), EngineState::ready);
    EXPECT_EQ(app->statusMessage(), "Ready");
    EXPECT_EQ(app->connectionError(), std::nullopt);
    EXPECT_TRUE(app->modelLocalCache().at("0.6B-8bit"));
    EXPECT_FALSE(app->modelLocalCache().at("1.7B-8bit"));
    EXPECT_EQ(app->modelAvailability().at("1.7B-8bit").cachedSizeLabel, "unknown");
    // Default power on mains: unlimited time-out, listening resumed, capture started for the pre-roll.
    EXPECT_FALSE(app->backgroundSuspended());
    EXPECT_TRUE(waitUntil([&] { return app->audioCaptureManager().isCapturing(); }));
}

TEST_F(Startup, TransientFailuresAreRetriedAfter2And4And8Seconds) {
    loader.failuresLeft[baselineRepo] = 10;
    installModel();
    makeApp(true);
    ASSERT_TRUE(waitUntil([&] { return app->statusMessage() == "Retry 1/3..."; }));
    EXPECT_EQ(loader.loadCount(), 1);
    advance(1.9);
    EXPECT_EQ(loader.loadCount(), 1);
    advance(0.2);
    ASSERT_TRUE(waitUntil([&] { return app->statusMessage() == "Retry 2/3..."; }));
    EXPECT_EQ(loader.loadCount(), 2);
    EXPECT_EQ(app->engineState(), EngineState::loading);
    advance(4.1);
    ASSERT_TRUE(waitUntil([&] { return app->statusMessage() == "Retry 3/3..."; }));
    EXPECT_EQ(loader.loadCount(), 3);
    // The third retry waits 8 s from the failure, which came at most 0.1 s before the end of the
    // advance above.
    advance(7.8);
    EXPECT_EQ(loader.loadCount(), 3);
    EXPECT_EQ(app->engineState(), EngineState::loading);
    advance(0.3);
    ASSERT_TRUE(waitUntil([&] { return app->engineState() == EngineState::error; }));
    EXPECT_EQ(loader.loadCount(), 4);
    EXPECT_EQ(app->statusMessage(), "Error: connection reset by peer");
    EXPECT_EQ(app->connectionError(), "connection reset by peer");
    EXPECT_EQ(app->downloadError(), "connection reset by peer");

    // The next eligibility check starts afresh.
    app->initializeIfEligible();
    EXPECT_EQ(app->engineState(), EngineState::loading);
}

TEST_F(Startup, PermanentFailureAndUnknownKeyEndAtOnce) {
    loader.failuresLeft[baselineRepo] = 10;
    loader.failureText = "Model NOT FOUND: " + baselineRepo;
    makeApp(true);
    ASSERT_TRUE(waitUntil([&] { return app->engineState() == EngineState::error; }));
    EXPECT_EQ(loader.loadCount(), 1);
    // No retry follows, however long the wait.
    advance(20, 0.5);
    EXPECT_EQ(loader.loadCount(), 1);
    EXPECT_EQ(app->engineState(), EngineState::error);
    app.reset();

    PreferencesManager().save("asrModel", "9B-1bit");
    makeApp(true);
    ASSERT_TRUE(waitUntil([&] { return app->engineState() == EngineState::error; }));
    EXPECT_EQ(app->statusMessage(), "Error: Unknown model 9B-1bit");
    EXPECT_EQ(app->connectionError(), "Unknown model: 9B-1bit");
    EXPECT_EQ(loader.loadCount(), 1); // only the first test's load
}

TEST_F(Startup, BothModesOffShowDisabledAndKeepTheModel) {
    makeReadyApp();
    app->setEnabled(false);
    app->setHoldToTalkEnabled(false);
    app->initializeIfEligible();
    EXPECT_EQ(app->engineState(), EngineState::idle);
    EXPECT_EQ(app->statusMessage(), "Disabled");
    // Capture stops on the audio worker, not on the main thread.
    EXPECT_TRUE(waitUntil([&] { return !app->audioCaptureManager().isCapturing(); }));
    app->setHoldToTalkEnabled(true);
    ASSERT_TRUE(waitUntil([&] { return app->engineState() == EngineState::ready; }));
    EXPECT_EQ(loader.loadCount(), 2);
}

// The latest request wins: an older load that finishes last neither publishes "ready" early nor
// leaves its model in the engine.
TEST_F(Startup, ModelChangeDuringALoadEndsOnTheNewModel) {
    const std::string other = "mlx-community/Qwen3-ASR-1.7B-8bit";
    installModel();
    installModel(other);
    loader.texts[baselineRepo] = "old model";
    loader.texts[other] = "new model";
    loader.hold(baselineRepo);
    makeApp(true);
    ASSERT_TRUE(waitUntil([&] { return loader.loadCount() == 1; }));
    loader.hold(other);
    app->setASRModel("1.7B-8bit");
    ASSERT_TRUE(waitUntil([&] { return loader.loadCount() == 2; }));
    loader.release(baselineRepo);
    spinFor(0.3);
    EXPECT_EQ(app->engineState(), EngineState::loading);
    loader.release(other);
    ASSERT_TRUE(waitUntil([&] { return app->engineState() == EngineState::ready; }));
    EXPECT_EQ(app->asrModel(), "1.7B-8bit");
    auto result = app->asrEngine().transcribe(std::vector<float>(16000, 0.1f), "auto", {}, std::nullopt, 64);
    EXPECT_EQ(result.get().text, "new model");
}

TEST_F(Startup, ActivationTrackingIgnoresThisProcess) {
    makeApp(true);
    front->activated(editorPid);
    front->activated(ownPid);
    EXPECT_EQ(app->resolveTargetPID(), std::optional<pid_t>(editorPid));
}

} // namespace
} // namespace talvora::test
