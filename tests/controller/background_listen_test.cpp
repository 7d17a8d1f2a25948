// Background listening on the real capture path: spoken phrases with silences between them fed
// into the harness's FIFO microphone, cut by the real Silero VAD and the input level, recognised
// and stored in the history database with the source "background".

#include "ControllerFixture.h"

#include <cstdlib>
#include <future>

namespace talvora::test {
namespace {

namespace fs = std::filesystem;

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
            if (r.source == TranscriptItem::Source::background)
                out.push_back(r);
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
    ASSERT_TRUE(waitLogged("initialize: VAD model loaded"));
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
    EXPECT_TRUE(logged("Background listen: speech started"));
    EXPECT_TRUE(logged("Background listen: transcribed 33 chars"));
    // Nothing of it was inserted anywhere, and a hold still finds the pre-roll filled.
    EXPECT_EQ(paste.pastes, 0);
    EXPECT_FALSE(app->audioCaptureManager().beginHold().empty());
    app->audioCaptureManager().endHold();
}

} // namespace
} // namespace talvora::test
