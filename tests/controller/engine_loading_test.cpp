// The engine loading on its own: a real engine over the fake loader, a host that keeps what is
// published, the manual clock. Retries, superseded loads, and the model's leases with the reload
// that waits for them.

#include "ControllerFixture.h"

#include "app/EngineLoading.h"
#include "speech/VoiceActivityDetector.h"

#include <thread>

namespace talvora::test {
namespace {

const std::string otherRepo = "mlx-community/Qwen3-ASR-1.7B-8bit";

class RecordingHost : public EngineLoading::Host {
public:
    EngineLoading::Selection selection{"0.6B-8bit", baselineRepo};
    EngineState state = EngineState::idle;
    std::vector<std::string> statuses; // every status published, in order
    std::optional<std::string> connectionError;
    std::optional<std::string> downloadError;
    int reloadingChanges = 0;
    int readies = 0;

    EngineLoading::Selection selectedModel() const override { return selection; }
    void publishEngineState(EngineState s) override { state = s; }
    void publishStatusMessage(const std::string& text) override { statuses.push_back(text); }
    void publishConnectionError(const std::optional<std::string>& e) override { connectionError = e; }
    void publishDownloadError(const std::optional<std::string>& e) override { downloadError = e; }
    void reloadingChanged() override { ++reloadingChanges; }
    void engineReady() override { ++readies; }
    void modelFailedToLoad(const std::string&, const std::string&) override {}

    std::string status() const { return statuses.empty() ? std::string() : statuses.back(); }
};

class EngineLoadingTest : public ControllerTest {
protected:
    void SetUp() override {
        ControllerTest::SetUp();
        installModel();
        installModel(otherRepo);
        loader.texts[baselineRepo] = "old model";
        loader.texts[otherRepo] = "new model";
        engine = std::make_unique<ASREngine>(loader.loader());
        vad = std::make_unique<VoiceActivityDetector>(std::vector<std::filesystem::path>{home.root() / "no-vad"});
        loading = std::make_unique<EngineLoading>(host, *engine, *vad, models, clock);
    }
    void TearDown() override {
        loading.reset();
        engine.reset();
        ControllerTest::TearDown();
    }

    bool becameReady(int readies = 1) {
        return waitUntil([&] { return host.readies == readies && host.state == EngineState::ready; });
    }
    std::string recognised() {
        return engine->transcribe(std::vector<float>(16000, 0.1f), "auto", {}, std::nullopt, 64).get().text;
    }
    void selectOther() { host.selection = {"1.7B-8bit", otherRepo}; }

    ModelManager models;
    RecordingHost host;
    std::unique_ptr<ASREngine> engine;
    std::unique_ptr<VoiceActivityDetector> vad;
    std::unique_ptr<EngineLoading> loading;
};

TEST_F(EngineLoadingTest, FailedAttemptsAreRetriedOnTheClockUntilOneLoads) {
    loader.failuresLeft[baselineRepo] = 2;
    loading->load();
    ASSERT_TRUE(waitUntil([&] { return host.status() == "Retry 1/3..."; }));
    EXPECT_EQ(host.state, EngineState::loading);
    EXPECT_EQ(host.connectionError, std::nullopt); // failures on the way are not published as errors
    spinFor(0.2);
    EXPECT_EQ(loader.loadCount(), 1); // the retry waits for the clock
    advance(2.05);
    ASSERT_TRUE(waitUntil([&] { return host.status() == "Retry 2/3..."; }));
    EXPECT_EQ(loader.loadCount(), 2);
    advance(4.05);
    ASSERT_TRUE(becameReady());
    EXPECT_EQ(loader.loadCount(), 3);
    EXPECT_EQ(host.statuses, (std::vector<std::string>{"Loading ASR model...", "Retry 1/3...", "Retry 2/3...", "Ready"}));
    EXPECT_EQ(host.downloadError, std::nullopt);
    EXPECT_EQ(recognised(), "old model");
}

// A load that was superseded publishes nothing when it ends late: neither its failure (nor a
// retry of it) nor its success.
TEST_F(EngineLoadingTest, ASupersededLoadPublishesNothingWhenItEnds) {
    loader.failuresLeft[baselineRepo] = 1;
    loader.hold(baselineRepo);
    loading->load();
    ASSERT_TRUE(waitUntil([&] { return loader.loadCount() == 1; }));
    loading->supersede();
    loader.release(baselineRepo);
    spinFor(0.5);
    advance(3);
    spinFor(0.2);
    EXPECT_EQ(loader.loadCount(), 1);
    EXPECT_EQ(host.statuses, (std::vector<std::string>{"Loading ASR model..."}));
    EXPECT_EQ(host.state, EngineState::loading);
    EXPECT_EQ(host.connectionError, std::nullopt);

    loader.hold(baselineRepo);
    loading->load();
    ASSERT_TRUE(waitUntil([&] { return loader.loadCount() == 2; }));
    const auto published = host.statuses;
    loading->supersede();
    loader.release(baselineRepo);
    spinFor(0.5);
    EXPECT_EQ(host.statuses, published);
    EXPECT_EQ(host.state, EngineState::loading);
    EXPECT_EQ(host.readies, 0);

    // The next load goes through as usual.
    loading->load();
    ASSERT_TRUE(becameReady());
}

// A reload asked for while holds lease the model shows loading, unloads nothing and waits; the
// last lease to go, also on another thread, lets it run, with capture paused meanwhile.
TEST_F(EngineLoadingTest, AReloadWaitsForTheLastLeaseAlsoLetGoOnAnotherThread) {
    loading->load();
    ASSERT_TRUE(becameReady());
    auto first = loading->lease();
    auto second = loading->lease();
    selectOther();
    loading->reload();
    EXPECT_EQ(host.state, EngineState::loading);
    EXPECT_EQ(host.status(), "Loading ASR model...");
    EXPECT_FALSE(loading->reloading());
    first.reset();
    spinFor(0.3);
    EXPECT_TRUE(loading->leased());
    EXPECT_EQ(loader.loadsOf(otherRepo), 0);
    EXPECT_EQ(recognised(), "old model"); // the held model still serves

    loader.hold(otherRepo);
    std::thread([lease = std::move(second)]() mutable { lease.reset(); }).join();
    ASSERT_TRUE(waitUntil([&] { return loader.loadsOf(otherRepo) == 1; }));
    EXPECT_FALSE(loading->leased());
    EXPECT_TRUE(loading->reloading());
    EXPECT_EQ(host.reloadingChanges, 1);
    loader.release(otherRepo);
    ASSERT_TRUE(becameReady(2));
    EXPECT_FALSE(loading->reloading());
    EXPECT_EQ(host.reloadingChanges, 2);
    EXPECT_EQ(recognised(), "new model");
}

// The leases keep the engine's model through one count: a load that finishes while two are held
// installs when the second goes, not the first.
TEST_F(EngineLoadingTest, ALoadFinishedDuringLeasesInstallsWhenTheLastGoes) {
    loading->load();
    ASSERT_TRUE(becameReady());
    auto first = loading->lease();
    auto second = loading->lease();
    selectOther();
    loading->load();
    ASSERT_TRUE(waitUntil([&] { return loader.loadsOf(otherRepo) == 1; }));
    first.reset();
    spinFor(0.5);
    EXPECT_EQ(host.readies, 1);
    EXPECT_EQ(recognised(), "old model");
    std::thread([lease = std::move(second)]() mutable { lease.reset(); }).join();
    ASSERT_TRUE(becameReady(2));
    EXPECT_EQ(recognised(), "new model");
}

} // namespace
} // namespace talvora::test
