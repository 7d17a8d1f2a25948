// Background listening on the real capture path: spoken phrases with silences between them fed
// into the harness's FIFO microphone, cut by the real Silero VAD and the input level, recognised
// and stored in the history database with the source "background".

#include "ControllerFixture.h"
#include "speech/VoiceActivityDetector.h"

#include <cstdlib>
#include <future>
#include <limits>

namespace talvora::test {
namespace {

namespace fs = std::filesystem;

// The controller's side on the in-memory sound server (no voice-activity weights: chunks are sound
// by their level), with the manual clock measuring the silence.
class BackgroundListen : public ControllerTest {
protected:
    void start(bool transcribe = true, bool filter = true) {
        prefs().save("backgroundTranscribeEnabled", transcribe);
        prefs().save("backgroundVADFilterEnabled", filter);
        makeReadyApp();
        ASSERT_TRUE(waitUntil([&] { return app->bgListeningActive() && audio.streaming(); }));
    }
    // Chunks of 0.256 s, each handled before the clock moves on.
    void chunks(double seconds, float amplitude) {
        std::vector<float> block(4096);
        for (size_t i = 0; i < block.size(); ++i) block[i] = amplitude * ((i % 40) < 20 ? 1.0f : -1.0f);
        for (double t = 0; t < seconds; t += 0.256) {
            ASSERT_TRUE(audio.deliver(block));
            spinFor(0.02);
            clock.advance(0.256);
        }
    }
    std::vector<TranscriptItem> backgroundRows() {
        std::vector<TranscriptItem> out;
        for (auto& r : rows())
            if (r.source == TranscriptItem::Source::background) out.push_back(r);
        return out;
    }
};

TEST_F(BackgroundListen, SegmentsAreRecognisedAndStoredUnlessFiltered) {
    struct Case {
        const char* text;
        bool filter;
        bool stored;
    } cases[] = {
        {"turn the lights on", true, true}, {"嗯嗯。", true, false}, {"嗯嗯。", false, true}, {"um", true, false}};
    auto model = loader.model(baselineRepo);
    for (const auto& c : cases) {
        model->succeedWith(c.text);
        const size_t before = backgroundRows().size();
        start(true, c.filter);
        const int tries = model->recognitions();
        chunks(1.0, 0.2f);
        chunks(2.6, 0.0f);
        // The segment is cut at the silence and recognised; its text is then stored or filtered.
        ASSERT_TRUE(waitUntil([&] { return model->recognitions() > tries; })) << c.text;
        // On what the machine has to spare: a hold meanwhile keeps the cores.
        EXPECT_EQ(model->backgroundRecognitions(), model->recognitions()) << c.text;
        if (c.stored) {
            ASSERT_TRUE(waitUntil([&] { return backgroundRows().size() > before; })) << c.text;
        }
        spinFor(0.2);
        auto got = backgroundRows();
        EXPECT_EQ(got.size() - before, c.stored ? 1u : 0u) << c.text;
        if (c.stored && got.size() > before) {
            EXPECT_EQ(got[0].text, c.text);
            EXPECT_EQ(got[0].model, "0.6B-8bit");
        }
        app.reset();
        logStart = std::filesystem::file_size(AppLogger::shared().logURL());
        clearNotices();
    }
}

TEST_F(BackgroundListen, WithTranscriptionOffSegmentsAreCutButNothingIsStored) {
    auto model = loader.model(baselineRepo);
    start(false);
    const int tries = model->recognitions();
    chunks(1.0, 0.2f);
    chunks(2.6, 0.0f);
    chunks(1.0, 0.2f);
    chunks(2.6, 0.0f);
    spinFor(0.3);
    EXPECT_EQ(model->recognitions(), tries); // nothing is recognised
    EXPECT_TRUE(backgroundRows().empty());
    // Listening goes on, and the pre-roll holds the latest audio for a hold.
    EXPECT_TRUE(app->bgListeningActive());
    EXPECT_FALSE(app->audioCaptureManager().beginHold().empty());
    app->audioCaptureManager().endHold();
}

TEST_F(BackgroundListen, StoppingWithAnOpenSegmentFlushesItOnlyWhileTheSwitchIsOn) {
    auto model = loader.model(baselineRepo);
    start();
    chunks(1.0, 0.2f);
    app->setACTimeoutMinutes(0); // the policy suspends: the partial segment is recognised
    ASSERT_TRUE(waitUntil([&] { return backgroundRows().size() == 1; }));
    EXPECT_TRUE(app->backgroundSuspended());

    app->setACTimeoutMinutes(std::numeric_limits<double>::infinity());
    ASSERT_TRUE(waitUntil([&] { return app->bgListeningActive(); }));
    ASSERT_TRUE(waitUntil([&] { return audio.streaming(); }));
    chunks(1.0, 0.2f);
    const int tries = model->recognitions();
    app->setEnabled(false); // switched off: the open segment is dropped, not recognised
    EXPECT_TRUE(waitUntil([&] { return !app->bgListeningActive(); }));
    spinFor(0.2);
    EXPECT_EQ(model->recognitions(), tries);
    EXPECT_EQ(backgroundRows().size(), 1u);
}

// A segment whose recognition finds the engine without a model (a first load, a reload) keeps its
// samples and is recognised once a model is in, within the same bound as a hold's recording; it
// shows nothing meanwhile.
// Another model is chosen while a segment is being recognised: its row names the model that
// recognised it, and the next segment's row the new one.
TEST_F(BackgroundListen, ARowNamesTheModelThatRecognisedItsSegment) {
    const std::string otherRepo = "mlx-community/Qwen3-ASR-1.7B-8bit";
    installModel(otherRepo);
    auto model = loader.model(baselineRepo, "turn the lights on");
    auto other = loader.model(otherRepo, "turn the lights off");
    start();
    model->stall();
    chunks(1.0, 0.2f);
    chunks(2.6, 0.0f);
    ASSERT_TRUE(waitUntil([&] { return model->stalledRecognitions() == 1; }));
    app->setASRModel("1.7B-8bit");
    ASSERT_TRUE(waitUntil([&] { return app->asrModel() == "1.7B-8bit"; }));
    spinFor(0.1); // the reload is under way
    model->release();
    ASSERT_TRUE(waitUntil([&] { return backgroundRows().size() == 1; }));
    EXPECT_EQ(backgroundRows()[0].text, "turn the lights on");
    EXPECT_EQ(backgroundRows()[0].model, "0.6B-8bit");

    ASSERT_TRUE(waitUntil(
        [&] { return app->engineState() == EngineState::ready && app->bgListeningActive() && audio.streaming(); }));
    chunks(1.0, 0.2f);
    chunks(2.6, 0.0f);
    ASSERT_TRUE(waitUntil([&] { return backgroundRows().size() == 2; }));
    EXPECT_EQ(backgroundRows()[0].text, "turn the lights off");
    EXPECT_EQ(backgroundRows()[0].model, "1.7B-8bit");
}

TEST_F(BackgroundListen, SegmentFindingTheEngineWithoutAModelWaitsForIt) {
    struct Case {
        const char* name;
        bool readyAgain; // the engine has its model again after 3 s (else never)
    };
    const Case cases[] = {{"ready again", true}, {"never ready", false}};
    auto model = loader.model(baselineRepo, "turn the lights on");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t rowsBefore = backgroundRows().size();
        start();
        const std::string shown = overlayText();
        model->reportNotLoaded(true);
        const int tries = model->recognitions();
        chunks(1.0, 0.2f);
        chunks(2.6, 0.0f);
        // The segment found the engine without a model, and is kept.
        ASSERT_TRUE(waitUntil([&] { return model->recognitions() > tries; })) << logSinceStart();
        // The wait began while the silence after the segment was still being fed: some margin.
        advance(c.readyAgain ? 3.0 : AppState::recognitionWaitSeconds - 3, 0.25);
        EXPECT_EQ(backgroundRows().size(), rowsBefore);
        EXPECT_GT(model->recognitions(), tries + 2); // tried again while waiting, not given up
        if (c.readyAgain) model->reportNotLoaded(false);
        advance(c.readyAgain ? 2.0 : 5.0, 0.25);
        if (c.readyAgain) {
            ASSERT_TRUE(waitUntil([&] { return backgroundRows().size() == rowsBefore + 1; })) << logSinceStart();
            EXPECT_EQ(backgroundRows()[0].text, "turn the lights on");
        } else {
            // Past the bound it is given up: no more tries, nothing stored.
            const int tried = model->recognitions();
            advance(3.0, 0.25);
            EXPECT_EQ(model->recognitions(), tried) << logSinceStart();
            EXPECT_EQ(backgroundRows().size(), rowsBefore);
        }
        // Nothing is shown for a background segment, waiting or giving up.
        EXPECT_EQ(overlayText(), shown);
        EXPECT_TRUE(notices().empty());
        // Listening goes on: the next segment is recognised as usual.
        model->reportNotLoaded(false);
        const size_t stored = backgroundRows().size();
        chunks(1.0, 0.2f);
        chunks(2.6, 0.0f);
        EXPECT_TRUE(waitUntil([&] { return backgroundRows().size() == stored + 1; })) << logSinceStart();

        app.reset();
        logStart = std::filesystem::file_size(AppLogger::shared().logURL());
        clearNotices();
    }
}

class BackgroundListenOnMicrophone : public ControllerTest {
protected:
    std::string fifo() { return std::getenv("TALVORA_TEST_MIC_FIFO"); }
    std::string feedTool() { return std::string(TALVORA_BINARY_DIR) + "/tests/harness/bin/fifo-feed"; }

    // Paced at real time once the microphone is being recorded, with silence after it.
    std::future<int> feed(const fs::path& wav, double silenceAfter) {
        std::string cmd = "'" + feedTool() + "' --wait-capture \"$TALVORA_TEST_MIC_SOURCE\" --timeout 20 --post " +
                          std::to_string(silenceAfter) + " '" + wav.string() + "' \"$TALVORA_TEST_MIC_FIFO\"";
        return std::async(std::launch::async, [cmd] { return std::system(cmd.c_str()); });
    }

    std::vector<TranscriptItem> backgroundRows() {
        std::vector<TranscriptItem> out;
        for (auto& r : rows())
            if (r.source == TranscriptItem::Source::background) out.push_back(r);
        return out;
    }
};

TEST_F(BackgroundListenOnMicrophone, PhrasesSeparatedBySilenceBecomeBackgroundRows) {
    TALVORA_REQUIRE(pulse);
    const fs::path wav = home.root() / "phrase.wav";
    const std::string make = std::string(TALVORA_SOURCE_DIR) + "/tests/harness/make-speech.sh";
    if (std::system(("'" + make + "' 'turn the kitchen lights on please' '" + wav.string() + "'").c_str()) != 0)
        GTEST_SKIP() << "espeak-ng or sox missing";
    ASSERT_EQ(std::system(("'" + feedTool() + "' --drain '" + fifo() + "'").c_str()), 0);

    prefs().save("backgroundTranscribeEnabled", true);
    installModel();
    loader.texts[baselineRepo] = "turn the kitchen lights on please";
    auto s = services();
    s.clock = &Clock::system(); // segments end by wall-clock silence
    s.audioBackend = nullptr;   // the harness's PulseAudio
    s.vadResourceFolders = {fs::path(TALVORA_SOURCE_DIR) / "resources"};
    app = std::make_unique<AppState>(*history, true, s);
    ASSERT_TRUE(waitUntil([&] { return app->engineState() == EngineState::ready; }, 20));
    // The controller's voice-activity model, set up before the engine counts as ready, is there.
    VoiceActivityDetector vad(s.vadResourceFolders);
    ASSERT_NO_THROW(vad.setup().get());
    ASSERT_TRUE(waitUntil([&] { return app->bgListeningActive() && app->audioCaptureManager().isCapturing(); }, 10));

    // The event loop keeps turning while the microphone is fed: chunks are handled as they come.
    auto fed = [&](std::future<int> f) {
        EXPECT_TRUE(waitUntil([&] { return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, 20));
        return f.get();
    };
    ASSERT_EQ(fed(feed(wav, 3.0)), 0);
    ASSERT_EQ(fed(feed(wav, 3.0)), 0);
    ASSERT_TRUE(waitUntil([&] { return backgroundRows().size() >= 2; }, 15)) << logSinceStart();

    auto got = backgroundRows();
    ASSERT_EQ(got.size(), 2u);
    for (const auto& r : got) {
        EXPECT_EQ(r.text, "turn the kitchen lights on please");
        EXPECT_EQ(r.model, "0.6B-8bit");
    }
    // Nothing of it was inserted anywhere, and a hold still finds the pre-roll filled.
    EXPECT_EQ(paste.pastes, 0);
    EXPECT_FALSE(app->audioCaptureManager().beginHold().empty());
    app->audioCaptureManager().endHold();
}

} // namespace
} // namespace talvora::test
