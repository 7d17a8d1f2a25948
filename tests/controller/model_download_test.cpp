// Model selection and downloads through the real downloader against a loopback model hub: the
// pending choice, the proving load and the reload of the selected model, retries, permanent
// errors, pause and cancel, forced re-downloads, deletion and the diagnostics checks.

#include "controller/ControllerFixture.h"
#include "models/FakeModelHub.h"

#include "app/AppStateImpl.h"
#include "speech/DownloadError.h"

#include <QNetworkReply>

namespace talvora::test {
namespace {

namespace fs = std::filesystem;

// A second catalog model beside the baseline that the fixture installs; the notices use its key,
// "1.7B-8bit", as the model's name.
const std::string otherKey = "1.7B-8bit";
const std::string otherRepo = "mlx-community/Qwen3-ASR-1.7B-8bit";

// Filler of a known length, so that the tests can compare served sizes with sizes on disk and in
// download totals (100 for the config, plus the weights' size).
QByteArray bytes(int n, char c) { return QByteArray(n, c); }

// serve must run before start, because start points the app's hub base at the hub only when one
// exists.
class ModelDownloadTest : public ControllerTest {
protected:
    // This stays null until serve runs; tests that never call serve keep the hub base that
    // services() gives.
    std::unique_ptr<FakeModelHub> hub;

    // Each call replaces the previous hub, which the client-error loop relies on. Every repo gets
    // a 100-byte config and weights of the given size in the given mode.
    void serve(const std::string& repo, FakeModelHub::Mode mode = FakeModelHub::Mode::normal, int size = 3000) {
        hub = std::make_unique<FakeModelHub>(repo);
        hub->setFile("config.json", {bytes(100, 'c')});
        FakeModelHub::File weights{bytes(size, 'w'), mode};
        // This is set in every mode, to a third of the weights: 1000 bytes for the default 3000.
        weights.dropAfter = size / 3;
        hub->setFile("model.safetensors", weights);
    }

    // With installBaseline, the default model is installed first and the engine must reach ready.
    // Without it, the caller waits for whatever state it expects. A failed ASSERT here returns
    // from start only, and the test body goes on.
    void start(bool installBaseline = true) {
        if (installBaseline) installModel();
        auto s = services();
        if (hub) s.modelHubBase = QUrl(hub->baseUrl());
        app = std::make_unique<AppState>(*history, true, s);
        if (installBaseline) ASSERT_TRUE(waitUntil([&] { return app->engineState() == EngineState::ready; }));
    }

    // The optional is dereferenced unchecked, so downloadFolder must have an answer for every repo
    // these tests pass.
    fs::path folder(const std::string& repo) { return *ModelManager().downloadFolder(repo); }
};

// Choosing an uncached model does not switch at once. It becomes the pending choice, downloads,
// passes a proving load, and only then becomes asrModel. After that the pending choice clears,
// progress reads 1.0 and the marker file marks the folder complete.
TEST_F(ModelDownloadTest, ChoosingAModelThatIsNotInstalledDownloadsProvesAndAppliesIt) {
    serve(otherRepo);
    start();
    app->setASRModel(otherKey);
    ASSERT_TRUE(waitNoticed("Model Not Cached", "1.7B-8bit will be applied after download completes."));
    EXPECT_EQ(app->pendingASRModel(), OptionalText(otherKey));
    ASSERT_TRUE(advanceUntil([&] { return app->asrModel() == otherKey; }));
    EXPECT_TRUE(waitNoticed("ASR Model Ready", "1.7B-8bit is now active."));
    EXPECT_TRUE(noticed("Model Ready", "1.7B-8bit loaded."));
    EXPECT_TRUE(fs::exists(folder(otherRepo) / ModelManager::markerName));
    EXPECT_EQ(fs::file_size(folder(otherRepo) / "model.safetensors"), 3000u);
    EXPECT_FALSE(app->pendingASRModel());
    EXPECT_FALSE(app->downloadActive());
    EXPECT_DOUBLE_EQ(app->downloadProgress(), 1.0);
    EXPECT_TRUE(app->modelLocalCache().at(otherKey));
    ASSERT_TRUE(waitUntil([&] { return app->engineState() == EngineState::ready; }));
    EXPECT_EQ(loader.loads.back(), otherRepo); // the reinitialised engine holds the new choice
}

// Downloading without choosing runs a proving load of the new model and then reloads the selected
// one. Holding the proving load freezes the state in between, where the overall phase is
// "downloading", the task phase is "loading" and progress is 0.9.
TEST_F(ModelDownloadTest, DownloadingAnotherModelProvesItThenReloadsTheSelectedOne) {
    serve(otherRepo);
    start();
    // The count is taken after the baseline has loaded, so indices before and before + 1 address
    // exactly the two loads this download causes.
    const int before = loader.loadCount();
    loader.hold(otherRepo); // the proving load waits
    app->downloadModel(otherKey, false);
    ASSERT_TRUE(advanceUntil([&] {
        return app->downloadPhase() == "downloading" && !app->downloadTasks().empty() &&
               app->downloadTasks()[0].phase == "loading";
    }));
    // While the engine holds the other model, holds are refused as not ready.
    EXPECT_EQ(app->engineState(), EngineState::loading);
    EXPECT_EQ(app->pushEnvironmentReadiness(), PushEnvironmentReadiness::engineNotReady);
    EXPECT_DOUBLE_EQ(app->downloadProgress(), 0.9);
    loader.release(otherRepo);
    ASSERT_TRUE(waitUntil([&] { return !app->downloadActive() && app->engineState() == EngineState::ready; }));
    // The proving load, then the selected model again.
    std::lock_guard lock(loader.mutex);
    ASSERT_EQ(loader.loads.size(), static_cast<size_t>(before + 2));
    EXPECT_EQ(loader.loads[before], otherRepo);
    EXPECT_EQ(loader.loads[before + 1], baselineRepo);
    EXPECT_EQ(app->asrModel(), AppState::baselineModelKey);
}

TEST_F(ModelDownloadTest, AFailedReloadOfTheSelectedModelIsAnErrorThatTheEligibilityCheckRetries) {
    serve(otherRepo);
    start();
    // Four failures cover the reload and its three retries, so the engine ends in error. The
    // downloaded model still counts as cached, and the later eligibility check succeeds because
    // the failures are used up.
    loader.failuresLeft[baselineRepo] = 4; // the reload and its three retries
    app->downloadModel(otherKey, false);
    ASSERT_TRUE(advanceUntil([&] { return app->engineState() == EngineState::error; }, 40));
    EXPECT_TRUE(app->modelLocalCache().at(otherKey));
    app->initializeIfEligible();
    ASSERT_TRUE(waitUntil([&] { return app->engineState() == EngineState::ready; }));
}

TEST_F(ModelDownloadTest, ProgressRecordsFollowTheTransferArithmetic) {
    struct Case {
        double written, total, progress;
        const char* desc;
    } cases[] = {
        {0, 0, 0, "Preparing download…"},
        {1048576, 2097152, 0.45, "Downloading… 1 / 2 MB"},
        {2097152, 2097152, 0.891, "Downloading… 2 / 2 MB"},
        {4194304, 2097152, 0.891, "Downloading… 4 / 2 MB"},
    };
    for (const auto& c : cases) {
        DownloadTask t = downloadPollRecord("k", c.written, c.total, 5);
        // This is a near comparison because the expected values come from floating-point products.
        EXPECT_NEAR(t.progress, c.progress, 1e-12) << c.desc;
        EXPECT_EQ(t.desc, c.desc);
        EXPECT_EQ(t.phase, "downloading");
        EXPECT_EQ(t.source, "native");
    }
}

// Each dropped transfer is retried after doubling waits of 2, 4 and 8 s, and the failure is
// reported after the fourth attempt. Expecting exactly three recorded texts also requires one
// downloadTasksChanged per retry while the retrying phase lasts.
TEST_F(ModelDownloadTest, NetworkFailuresAreRetriedAfterTwoFourAndEightSecondsThenReported) {
    serve(otherRepo, FakeModelHub::Mode::dropMidway);
    start();
    std::vector<std::string> retryTexts;
    QObject::connect(app.get(), &AppState::downloadTasksChanged, [&] {
        auto t = app->downloadTasks();
        if (!t.empty() && t[0].phase == "retrying") retryTexts.push_back(t[0].desc);
    });
    app->downloadModel(otherKey, false);
    // The bound is raised because the retry waits alone add up to 14 s.
    ASSERT_TRUE(advanceUntil([&] { return noticed("Download Failed"); }, 40));
    EXPECT_TRUE(theNotice("Download Failed").isError);
    EXPECT_EQ(retryTexts, (std::vector<std::string>{"Retry 1/3 — waiting 2s...", "Retry 2/3 — waiting 4s...",
                                                    "Retry 3/3 — waiting 8s..."}));
    EXPECT_EQ(attempts(*hub, otherRepo), 4);
    EXPECT_FALSE(app->downloadActive());
    EXPECT_EQ(app->downloadPhase(), "idle");
    ASSERT_TRUE(app->downloadError());
    // A download that failed in the end leaves nothing that counts as installed.
    EXPECT_FALSE(cached(otherRepo));
}

TEST_F(ModelDownloadTest, ClientErrorsOfTheHubAreNotRetried) {
    // Only the unauthorized round starts with the baseline installed. app.reset ends each round,
    // and destroying the sender also drops its connection, so the counter lambda, which captures a
    // per-round local, cannot fire later.
    for (auto mode : {FakeModelHub::Mode::unauthorized, FakeModelHub::Mode::notFound}) {
        serve(otherRepo, mode);
        start(mode == FakeModelHub::Mode::unauthorized);
        clearNotices();
        int retries = 0;
        QObject::connect(app.get(), &AppState::downloadTasksChanged, [&] {
            for (const auto& t : app->downloadTasks()) retries += t.phase == "retrying";
        });
        app->downloadModel(otherKey, false);
        ASSERT_TRUE(advanceUntil([&] { return noticed("Download Failed"); }));
        // This goes past the 2 s wait of a first retry, so a retry, had one been scheduled, would
        // have been counted.
        advance(3.0); // past the first retry's wait
        EXPECT_EQ(retries, 0);
        EXPECT_EQ(attempts(*hub, otherRepo), 1);
        EXPECT_EQ(noticeCount("Download Failed"), 1);
        app.reset();
    }
}

// Errors raised by the downloader are classed by kind and status. Network failures and HTTP 408,
// 429 and 503 can be retried; HTTP 401, 404 and a bad repo id cannot. Any other exception is
// judged by its message text.
TEST_F(ModelDownloadTest, PermanentErrorsAreJudgedByKindForOurOwnErrors) {
    struct Case {
        DownloadError error;
        bool permanent;
    } cases[] = {
        {DownloadError("Network", QNetworkReply::HostNotFoundError, "Host hub.invalid not found"), false},
        {DownloadError("Network", QNetworkReply::TimeoutError, "Operation timed out"), false},
        {DownloadError("Talvora", DownloadError::httpStatus, "HTTP 401 (unauthorized)", 401), true},
        {DownloadError("Talvora", DownloadError::httpStatus, "HTTP 404 (not found)", 404), true},
        {DownloadError("Talvora", DownloadError::httpStatus, "HTTP 408", 408), false},
        {DownloadError("Talvora", DownloadError::httpStatus, "HTTP 429", 429), false},
        {DownloadError("Talvora", DownloadError::httpStatus, "HTTP 503 (server error)", 503), false},
        {DownloadError("Talvora", DownloadError::invalidRepoId, "Invalid repo ID: model"), true},
    };
    for (const auto& c : cases) EXPECT_EQ(AppState::isPermanentError(c.error), c.permanent) << c.error.what();
    // Other errors by their description.
    EXPECT_TRUE(AppState::isPermanentError(std::runtime_error("unsupported dtype")));
    EXPECT_FALSE(AppState::isPermanentError(std::runtime_error("connection reset by peer")));
}

TEST_F(ModelDownloadTest, CancelStopsTheTransferAndRemovesItsFilesWhilePauseKeepsThemForAResume) {
    // A slow transfer of 400000 bytes keeps the download running long enough to pause it partway.
    serve(otherRepo, FakeModelHub::Mode::trickle, 400000);
    start();
    auto partial = folder(otherRepo) / "model.safetensors";
    // The error_code overloads make a missing file read as "not transferring" instead of throwing.
    auto transferring = [&] {
        std::error_code ec;
        return fs::exists(partial, ec) && fs::file_size(partial, ec) > 0;
    };

    app->downloadModel(otherKey, false);
    ASSERT_TRUE(advanceUntil(transferring));
    // Pausing takes effect at once: nothing is active, no running task remains, and the model is
    // listed as paused.
    app->pauseModelDownload(otherKey);
    EXPECT_FALSE(app->downloadActive());
    EXPECT_FALSE(app->downloadTask(otherKey));
    EXPECT_TRUE(app->pausedDownload(otherKey));
    // The transfer stops (a running one writes every 20 ms) and leaves what it wrote.
    ASSERT_TRUE(waitUntil([&] {
        const auto size = fs::file_size(partial);
        spinFor(0.3);
        return fs::file_size(partial) == size;
    }));
    const auto kept = fs::file_size(partial);
    EXPECT_GT(kept, 0u);
    EXPECT_LT(kept, 400000u);
    // A later poll must not bring the paused download back as a running task.
    advance(1.0); // no poll of the stopped download shows it again
    EXPECT_FALSE(app->downloadTask(otherKey));
    ASSERT_EQ(app->downloadTasks().size(), 1u);
    const DownloadTask paused = app->downloadTasks()[0];
    EXPECT_FALSE(paused.active);
    EXPECT_EQ(paused.phase, "paused");
    // Downloaded counts the bytes on disk, kept weights plus the 100-byte config, and the total is
    // 400000 + 100 from the listing.
    EXPECT_DOUBLE_EQ(paused.downloaded, double(kept + 100)) << "the files on disk, the config included";
    EXPECT_DOUBLE_EQ(paused.total, 400100.0) << "the listing's total";

    // Only the requests of the second download are kept, so a Range header on the weights request
    // proves that the kept bytes are resumed rather than fetched again.
    hub->clearRequests();
    app->downloadModel(otherKey, false);
    ASSERT_TRUE(advanceUntil([&] {
        for (const auto& r : hub->cdnRequests())
            if (r.path.endsWith("model.safetensors")) return true;
        return false;
    }));
    bool resumed = false;
    for (const auto& r : hub->cdnRequests())
        resumed |= r.path.endsWith("model.safetensors") && !r.header("range").isEmpty();
    EXPECT_TRUE(resumed);

    // Cancel, unlike pause, removes the whole folder and leaves no row behind, not even a paused
    // one.
    app->cancelModelDownload(otherKey);
    ASSERT_TRUE(waitUntil([&] { return !fs::exists(folder(otherRepo)); })) << "the partial files stay";
    EXPECT_FALSE(cached(otherRepo));
    EXPECT_EQ(app->downloadPhase(), "idle");
    EXPECT_TRUE(app->downloadTasks().empty());
}

TEST_F(ModelDownloadTest, ShutdownStopsARunningTransferAndKeepsItsFiles) {
    // At 4,000,000 bytes the transfer is still running when the app is destroyed. Destruction must
    // end within 1.5 s, keep the partial file and write no marker.
    serve(otherRepo, FakeModelHub::Mode::trickle, 4000000); // minutes at the hub's pace
    start();
    auto partial = folder(otherRepo) / "model.safetensors";
    app->downloadModel(otherKey, false);
    ASSERT_TRUE(advanceUntil([&] {
        std::error_code ec;
        // On error the non-throwing file_size returns the largest uintmax_t, which is greater than
        // zero, so ec must also be checked.
        return fs::file_size(partial, ec) > 0 && !ec;
    }));
    const auto began = std::chrono::steady_clock::now();
    app.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(1500));
    EXPECT_TRUE(fs::exists(partial));
    EXPECT_FALSE(cached(otherRepo));
}

// Two download requests and a selection made during one transfer must share it: one attempt and
// one weights request.
TEST_F(ModelDownloadTest, ASecondRequestForTheSameModelJoinsTheRunningDownload) {
    serve(otherRepo, FakeModelHub::Mode::trickle, 100000);
    start();
    app->downloadModel(otherKey, false);
    app->downloadModel(otherKey, false);
    app->setASRModel(otherKey);
    ASSERT_TRUE(advanceUntil([&] { return app->asrModel() == otherKey; }));
    EXPECT_EQ(attempts(*hub, otherRepo), 1); // one transfer, which the later requests joined
    int fileRequests = 0;
    for (const auto& r : hub->cdnRequests()) fileRequests += r.path.endsWith("model.safetensors");
    EXPECT_EQ(fileRequests, 1);
}

// A forced download of a repo the hub does not have must leave the installed, marked copy and its
// old contents untouched.
TEST_F(ModelDownloadTest, AFailedForcedDownloadLeavesTheInstalledModelInPlace) {
    serve(otherRepo, FakeModelHub::Mode::notFound);
    installModel(otherRepo);
    std::ofstream(folder(otherRepo) / "model.safetensors") << "old weights";
    start();
    app->downloadModel(otherKey, true);
    ASSERT_TRUE(advanceUntil([&] { return noticed("Download Failed"); }));
    EXPECT_TRUE(cached(otherRepo));
    std::ifstream in(folder(otherRepo) / "model.safetensors");
    std::string content((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(content, "old weights");
}

// A successful forced download replaces the old weights with the served 3000 bytes. No sibling
// ".download" or ".replaced" path may remain afterwards.
TEST_F(ModelDownloadTest, AForcedDownloadReplacesTheModelOnceTheNewCopyHasLoaded) {
    serve(otherRepo);
    installModel(otherRepo);
    std::ofstream(folder(otherRepo) / "model.safetensors") << "old weights";
    start();
    app->downloadModel(otherKey, true);
    ASSERT_TRUE(advanceUntil([&] { return noticed("Model Ready", "1.7B-8bit loaded."); }));
    EXPECT_TRUE(cached(otherRepo));
    EXPECT_EQ(fs::file_size(folder(otherRepo) / "model.safetensors"), 3000u);
    EXPECT_FALSE(fs::exists(folder(otherRepo).string() + ".download"));
    EXPECT_FALSE(fs::exists(folder(otherRepo).string() + ".replaced"));
}

// A proving load that fails once reports the loader's text in the failure notice. The model then
// stays uninstalled, and the engine reloads the baseline.
TEST_F(ModelDownloadTest, AFailedProvingLoadLeavesTheModelNotInstalled) {
    serve(otherRepo);
    start();
    loader.failureText = "unsupported model layout";
    loader.failuresLeft[otherRepo] = 1;
    app->downloadModel(otherKey, false);
    ASSERT_TRUE(advanceUntil([&] { return noticed("Download Failed", "unsupported model layout"); }));
    EXPECT_FALSE(cached(otherRepo));
    EXPECT_FALSE(app->modelLocalCache().at(otherKey));
    ASSERT_TRUE(waitUntil([&] { return app->engineState() == EngineState::ready; }));
    EXPECT_EQ(loader.loads.back(), baselineRepo);
}

TEST_F(ModelDownloadTest, AHoldThatFindsTheSelectedModelMissingDownloadsThatModel) {
    serve(otherRepo);
    start();
    // Selected and loaded, then removed from disk behind our back.
    app->setASRModel(otherKey);
    installModel(otherRepo);
    ASSERT_TRUE(waitUntil([&] { return app->asrModel() == otherKey && app->engineState() == EngineState::ready; }));
    fs::remove_all(folder(otherRepo));
    // This makes the app see the removal before the hold, so the hold finds the selected model
    // missing.
    app->refreshModelCacheStatusLocal();
    app->holdKeyDown();
    app->holdKeyUp(); // released alone: the refusal shows
    ASSERT_TRUE(waitNoticed("Model Required", "1.7B-8bit is required for Push-to-Talk."));
    ASSERT_TRUE(advanceUntil([&] { return cached(otherRepo); }));
    // The download that the hold starts is for the selected model, so the baseline repo is never
    // requested.
    EXPECT_EQ(attempts(*hub, baselineRepo), 0); // not the baseline model
}

// With nothing downloaded the engine cannot load: the hold asks for the model, not for patience.
TEST_F(ModelDownloadTest, AHoldWithNoModelDownloadedFetchesItInsteadOfWaitingForTheEngine) {
    // The hub serves the baseline, and the loader's single failure stands for the absent files, so
    // the engine starts in error.
    serve(baselineRepo);
    loader.failureText = "model not found";
    loader.failuresLeft[baselineRepo] = 1;
    start(false);
    ASSERT_TRUE(waitUntil([&] { return app->engineState() == EngineState::error; }));
    app->holdKeyDown();
    app->holdKeyUp(); // released alone: the refusal shows
    EXPECT_TRUE(noticed("Model Required", "0.6B-8bit is required for Push-to-Talk."));
    EXPECT_FALSE(noticed("Engine Not Ready"));
    EXPECT_EQ(overlayText(), "Downloading baseline model...");
    EXPECT_FALSE(app->isHolding());
    ASSERT_TRUE(advanceUntil([&] { return cached(baselineRepo); }));
    ASSERT_TRUE(waitUntil([&] { return app->engineState() == EngineState::ready; }));
}

TEST_F(ModelDownloadTest, DeletionRefusesTheActiveModelAndLeavesOtherToolsCopies) {
    start();
    app->deleteModelCache(AppState::baselineModelKey);
    ASSERT_TRUE(waitNoticed("Model In Use", "Cannot delete cache for the active ASR model."));
    EXPECT_TRUE(cached(baselineRepo));

    // A copy in the model hub's shared cache only.
    const char* savedHome = std::getenv("HOME");
    const std::string oldHome = savedHome ? savedHome : "";
    setenv("HOME", home.root().c_str(), 1);
    struct RestoreHome {
        std::string value;
        ~RestoreHome() { setenv("HOME", value.c_str(), 1); }
    } restore{oldHome};
    // This is the Hugging Face hub cache layout, models--org--name. Holding a copy only there,
    // with no copy of our own, makes deletion refuse and leave it alone.
    const fs::path hubCopy = home.root() / ".cache/huggingface/hub/models--mlx-community--Qwen3-ASR-1.7B-8bit";
    fs::create_directories(hubCopy);
    std::ofstream(hubCopy / ModelManager::markerName).flush();
    app->deleteModelCache(otherKey);
    ASSERT_TRUE(waitNoticed("Cache Not Deleted"));
    EXPECT_TRUE(fs::exists(hubCopy));
    EXPECT_FALSE(noticed("Cache Deleted"));

    // Our own copy goes; the copies other tools keep (the hub's, the shared models folder) stay and
    // are named.
    const fs::path sharedCopy = home.cache() / "models" / otherRepo;
    fs::create_directories(sharedCopy);
    std::ofstream(sharedCopy / "model.safetensors") << "another tool's";
    installModel(otherRepo);
    std::optional<std::string> note;
    // value_or turns "called without a note" into "(none)", which tells it apart from the nullopt
    // of "never called".
    app->deleteModelCache(otherKey, [&](const std::optional<std::string>& n) { note = n.value_or("(none)"); });
    ASSERT_TRUE(waitNoticed("Cache Deleted", "1.7B-8bit cache removed. Left in place, kept by other tools: " +
                                                 hubCopy.string() + ", " + sharedCopy.string()));
    EXPECT_FALSE(fs::exists(folder(otherRepo)));
    EXPECT_TRUE(fs::exists(hubCopy));
    EXPECT_TRUE(fs::exists(sharedCopy / "model.safetensors"));
    ASSERT_TRUE(note);
    EXPECT_NE(note->find("was left in place"), std::string::npos) << *note;

    // With nothing of others' there, nothing is said beside the row.
    fs::remove_all(hubCopy);
    fs::remove_all(sharedCopy);
    installModel(otherRepo);
    note.reset();
    app->deleteModelCache(otherKey, [&](const std::optional<std::string>& n) { note = n.value_or("(none)"); });
    ASSERT_TRUE(waitNoticed("Cache Deleted", "1.7B-8bit cache removed."));
    EXPECT_EQ(note, "(none)");
    EXPECT_FALSE(fs::exists(folder(otherRepo)));
}

// The catalog check counts locally present models out of ten catalog entries. The configured check
// reports the selected ASR model as ok or missing, and reads the disk each time, as the removal
// shows.
TEST_F(ModelDownloadTest, DiagnosticsChecksSeeTheDiskAndTheResetLeavesAnIdleStateIdle) {
    start(false);
    app->checkCatalogAvailability(true);
    EXPECT_EQ(app->modelCheckStatus(), "catalog availability: local 0/10");
    app->checkConfiguredModels(true);
    EXPECT_EQ(app->modelCheckStatus(), "configured models: asr=missing");
    installModel();
    installModel(otherRepo);
    app->checkCatalogAvailability(false);
    EXPECT_EQ(app->modelCheckStatus(), "catalog availability: local 2/10");
    app->checkConfiguredModels(false);
    EXPECT_EQ(app->modelCheckStatus(), "configured models: asr=ok");
    fs::remove_all(folder(baselineRepo));
    app->checkConfiguredModels(false);
    EXPECT_EQ(app->modelCheckStatus(), "configured models: asr=missing");

    // Cancelling a key with nothing running must leave the idle state, the phase and the progress
    // as they were.
    const auto progress = app->downloadProgress();
    app->cancelModelDownload("anything");
    EXPECT_FALSE(app->downloadActive());
    EXPECT_EQ(app->downloadPhase(), "idle");
    EXPECT_DOUBLE_EQ(app->downloadProgress(), progress);
}

// The tiny real-format model through the hub, loaded by the real engine loader, which reads only
// complete copies: the proving load must find the downloaded folder.
class RealModelDownload : public ModelDownloadTest {
protected:
    // Every file of the tiny fixture model is served under the other repo. With damaged set,
    // config.json becomes invalid JSON, so the real loader rejects the download.
    void serveTinyModel(bool damaged) {
        hub = std::make_unique<FakeModelHub>(otherRepo);
        const fs::path dir = fixturesDir() / "asr-tiny/models/tiny-q8";
        for (const auto& e : fs::directory_iterator(dir)) {
            std::ifstream in(e.path(), std::ios::binary);
            QByteArray content = QByteArray::fromStdString(std::string((std::istreambuf_iterator<char>(in)), {}));
            if (damaged && e.path().filename() == "config.json") content = "{ not json";
            hub->setFile(e.path().filename().string(), {content});
        }
    }
    void startWithRealLoader() {
        auto s = services();
        // An empty loader makes the app use its real loader. Unlike start, nothing is awaited
        // here, since no model is installed.
        s.modelLoader = {};
        s.modelHubBase = QUrl(hub->baseUrl());
        app = std::make_unique<AppState>(*history, true, s);
    }
};

// Longer bounds allow for the transfer and a real load.
TEST_F(RealModelDownload, TheDownloadedModelLoadsAndBecomesTheSelection) {
    serveTinyModel(false);
    startWithRealLoader();
    app->setASRModel(otherKey);
    ASSERT_TRUE(advanceUntil([&] { return app->asrModel() == otherKey; }, 60));
    ASSERT_TRUE(waitUntil([&] { return app->engineState() == EngineState::ready; }, 20));
    EXPECT_TRUE(cached(otherRepo));
    EXPECT_EQ(app->asrEngine().state().kind, ASREngine::State::Kind::ready);
}

// A proving load that fails on the damaged config leaves the model neither on disk as cached nor
// in the app's local cache.
TEST_F(RealModelDownload, AModelThatDoesNotLoadIsNotInstalled) {
    serveTinyModel(true);
    startWithRealLoader();
    app->downloadModel(otherKey, false);
    ASSERT_TRUE(advanceUntil([&] { return noticed("Download Failed"); }, 60));
    EXPECT_FALSE(cached(otherRepo));
    EXPECT_FALSE(app->modelLocalCache().at(otherKey));
}

// A small file (config.json) of another revision left in the model folder, whole or cut off, does
// not pass for the listed one: it is fetched again and the model loads, instead of failing its
// proving load on every later download.
TEST_F(RealModelDownload, ASmallFileOfAnotherRevisionInTheFolderIsFetchedAgain) {
    struct Case {
        const char* name;
        bool whole;
    } cases[] = {{"whole", true}, {"cut off", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        serveTinyModel(false);
        const fs::path config = folder(otherRepo) / "config.json";
        const auto served = std::filesystem::file_size(fixturesDir() / "asr-tiny/models/tiny-q8/config.json");
        QByteArray older = "{ not json";
        // The stale file is padded with spaces to the served size, so in the "whole" case the size
        // matches while the content differs. "Cut off" keeps half of it.
        older = older.leftJustified(static_cast<qsizetype>(served), ' ');
        if (!c.whole) older = older.left(older.size() / 2);
        // Each round starts from a folder that holds only the stale config, and it clears what the
        // previous round installed.
        fs::remove_all(folder(otherRepo));
        fs::create_directories(folder(otherRepo));
        std::ofstream(config, std::ios::binary).write(older.constData(), older.size());
        startWithRealLoader();
        app->downloadModel(otherKey, false);
        // The wait ends on either notice, so a failure shows its message instead of a timeout.
        ASSERT_TRUE(advanceUntil([&] { return noticed("Model Ready") || noticed("Download Failed"); }, 60));
        EXPECT_FALSE(noticed("Download Failed")) << theNotice("Download Failed").message;
        EXPECT_TRUE(cached(otherRepo));
        std::ifstream in(config, std::ios::binary);
        std::ifstream want(fixturesDir() / "asr-tiny/models/tiny-q8/config.json", std::ios::binary);
        const std::string kept(std::istreambuf_iterator<char>(in), {});
        EXPECT_TRUE(kept == std::string(std::istreambuf_iterator<char>(want), {}))
            << "config.json is not the listed one";
        // The app and the notices are reset so that the next round starts fresh.
        app.reset();
        clearNotices();
    }
}

// Sizes of 1 GiB or more get two decimals in GiB, and smaller ones one decimal in MiB: 1610612736
// bytes gives "1.50 GiB" and 524288000 bytes gives "500.0 MiB". Zero reads as unknown.
TEST_F(ModelDownloadTest, CacheSizeLabels) {
    EXPECT_EQ(cachedSizeLabel(static_cast<std::int64_t>(1.5 * 1073741824.0)), "1.50 GiB");
    EXPECT_EQ(cachedSizeLabel(500LL * 1048576), "500.0 MiB");
    EXPECT_EQ(cachedSizeLabel(0), "unknown");
}

} // namespace
} // namespace talvora::test
