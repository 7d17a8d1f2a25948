// A model whose weights were cut short (a full disk, a copy broken off), on the tiny real-format
// model and the real engine loader: the load fails for good, the hold says that the model could
// not be loaded instead of "still loading", nothing loads it again, and fetching it again mends it.

#include "controller/ControllerFixture.h"
#include "models/FakeModelHub.h"

#include <QSignalSpy>

namespace talvora::test {
namespace {

namespace fs = std::filesystem;

const fs::path tinyModel() { return fixturesDir() / "asr-tiny" / "models" / "tiny-q8"; }

class DamagedModel : public ControllerTest {
protected:
    std::unique_ptr<FakeModelHub> hub;

    // The default model in the cache, complete by its marker, its weights cut to half their size.
    void installTruncatedModel() {
        const fs::path dir = *ModelManager().downloadFolder(baselineRepo);
        fs::create_directories(dir);
        fs::copy(tinyModel(), dir, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
        fs::resize_file(dir / "model.safetensors", fs::file_size(dir / "model.safetensors") / 2);
        std::ofstream(dir / ModelManager::markerName).flush();
    }
    // A hub that serves the whole tiny model under the default model's id.
    void serveWholeModel() {
        hub = std::make_unique<FakeModelHub>(baselineRepo);
        for (const auto& e : fs::directory_iterator(tinyModel())) {
            std::ifstream in(e.path(), std::ios::binary);
            hub->setFile(e.path().filename().string(),
                         {QByteArray::fromStdString(std::string(std::istreambuf_iterator<char>(in), {}))});
        }
    }
    void startWithRealLoader() {
        auto s = services();
        s.modelLoader = {}; // the local cache and the CPU engine
        if (hub) s.modelHubBase = QUrl(hub->baseUrl());
        app = std::make_unique<AppState>(*history, true, s);
        ASSERT_TRUE(waitUntil([&] { return app->engineState() == EngineState::error; }, 20));
    }
};

TEST_F(DamagedModel, TheHoldSaysTheModelCouldNotBeLoadedAndNothingLoadsItAgain) {
    installTruncatedModel();
    startWithRealLoader();
    EXPECT_NE(app->statusMessage().find("data offsets outside the file"), std::string::npos) << app->statusMessage();
    ASSERT_EQ(app->modelLoadFailures().count(AppState::baselineModelKey), 1u);
    EXPECT_TRUE(app->modelLocalCache().at(AppState::baselineModelKey)) << "its files are in place";
    QSignalSpy setup(app.get(), &AppState::talvoraOpenOnboarding);

    for (int hold = 0; hold < 2; ++hold) {
        SCOPED_TRACE("hold " + std::to_string(hold));
        clearNotices();
        app->holdKeyDown();
        advance(0.14);
        app->holdKeyUp(); // a key released without a chord: the refusal shows
        spinFor(0.05);
        EXPECT_EQ(overlayText(), "Model could not be loaded");
        EXPECT_TRUE(noticed("Model Could Not Be Loaded",
                            "Qwen3-ASR 0.6B 8bit could not be loaded: its files are damaged or incomplete. "
                            "Download it again to replace its files."));
        EXPECT_FALSE(noticed("Engine Not Ready"));
        // Nothing loads: the state stays as the failed load left it.
        EXPECT_EQ(app->engineState(), EngineState::error);
        EXPECT_FALSE(app->isHolding());
        spinFor(0.1);
    }
    EXPECT_EQ(setup.count(), 2) << "each refusal opens the setup window";
    // The windows' own check does not load it again either.
    app->initializeIfEligible();
    spinFor(0.2);
    EXPECT_EQ(app->engineState(), EngineState::error);
    EXPECT_TRUE(logged("initializeIfEligible: skipped, 0.6B-8bit could not be loaded"));
}

TEST_F(DamagedModel, FetchingItAgainReplacesTheFilesAndTheHoldRecords) {
    installTruncatedModel();
    serveWholeModel();
    startWithRealLoader();
    ASSERT_EQ(app->modelLoadFailures().count(AppState::baselineModelKey), 1u);

    app->downloadModel(AppState::baselineModelKey, true);
    ASSERT_TRUE(advanceUntil([&] { return app->engineState() == EngineState::ready; }, 60));
    EXPECT_TRUE(app->modelLoadFailures().empty());
    const fs::path weights = *ModelManager().downloadFolder(baselineRepo) / "model.safetensors";
    EXPECT_EQ(fs::file_size(weights), fs::file_size(tinyModel() / "model.safetensors"));
    ASSERT_TRUE(waitUntil([&] { return audio.streaming() && !app->isStartingAudioCapture(); }));
    clearNotices();
    keyDown();
    EXPECT_FALSE(noticed("Model Could Not Be Loaded"));
    app->holdKeyUp();
}

// A failure that retrying can mend is not one of the model's files: the next check loads again.
TEST_F(DamagedModel, ATransientFailureIsNotRecordedAsTheModels) {
    installModel();
    loader.failuresLeft[baselineRepo] = 10;
    makeApp(true);
    ASSERT_TRUE(advanceUntil([&] { return app->engineState() == EngineState::error; }, 30));
    EXPECT_TRUE(app->modelLoadFailures().empty());
    app->holdKeyDown();
    app->holdKeyUp();
    spinFor(0.05);
    EXPECT_TRUE(noticed("Engine Not Ready", "Still loading models."));
    EXPECT_EQ(app->engineState(), EngineState::loading);
}

} // namespace
} // namespace talvora::test
