// A quit while the model is still loading, with the built application on the harness: the load
// the quit throws away is not waited for. The model's configuration is a pipe nobody writes, so
// the start-up load stays in its loader thread for as long as the test likes.
#include "e2e/AppSession.h"

#include <QElapsedTimer>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <sys/stat.h>

using namespace talvora::test;

namespace {

TEST(QuitDuringLoadEndToEnd, AQuitDuringTheStartUpLoadWaitsForNothingItThrewAway) {
    TALVORA_REQUIRE(x11);
    TALVORA_REQUIRE(pulse);
    AppSession session;
    session.installTinyModel();
    const auto config =
        session.folders().cache() / "Talvora" / "models" / "mlx-community_Qwen3-ASR-0.6B-8bit" / "config.json";
    std::filesystem::remove(config);
    ASSERT_EQ(mkfifo(config.c_str(), 0600), 0);
    session.setPreferences({{"hasCompletedOnboarding", true}, {"enabled", false}, {"asrModel", "0.6B-8bit"}});
    ASSERT_TRUE(session.start());
    ASSERT_TRUE(session.waitForLog("ASREngine.loadModel: loading", 30)) << session.log();
    spinFor(1.0);

    QElapsedTimer quit;
    quit.start();
    const bool ended = session.terminate();
    std::printf("[ measured ] quit during the load: %.3f s\n", quit.nsecsElapsed() / 1e9);
    EXPECT_TRUE(ended) << session.log();
    EXPECT_EQ(session.countInLog("shutdown: done"), 1) << session.log();
    // Nothing that could change what is kept was running: the quit took no bounded end.
    EXPECT_EQ(session.countInLog("after the bound"), 0) << session.log();
    EXPECT_EQ(session.countInLog("work still running past the quit's bound"), 0) << session.log();
}

} // namespace
