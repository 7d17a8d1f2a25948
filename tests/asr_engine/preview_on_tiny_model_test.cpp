// The engine and the live preview on a tiny real-format model: both paths run the same model, so
// for a recording shorter than one window the preview's final text equals whole-recording
// recognition of the same audio.
#include "speech/ASREngine.h"
#include "speech/CpuRecognitionModel.h"
#include "speech/StreamingASRCoordinator.h"
#include "support/Harness.h"
#include "wavfile/WavFile.h"

#include <gtest/gtest.h>

using namespace talvora;

namespace {

std::string fixture(const std::string& rel) { return (test::fixturesDir() / "asr-tiny" / rel).string(); }

std::vector<float> clip(const std::string& name) { return wav::readSpeechWav(fixture("audio/" + name)).samples; }

struct TinyEngine {
    ASREngine engine{[](const std::string&) -> std::shared_ptr<RecognitionModel> {
        return CpuRecognitionModel::loadFolder(fixture("models/tiny-q8"));
    }};
    TinyEngine() { engine.loadModel("mlx-community/tiny-q8").get(); }
};

} // namespace

TEST(PreviewOnTinyModel, AgreesWithWholeRecordingRecognition) {
    TinyEngine t;
    std::vector<float> audio = clip("speech_3s.wav");
    ASRResult whole = t.engine.transcribe(audio, "en", {}, std::nullopt, 24).get();

    StreamingASRCoordinator preview(t.engine, "en", {}, std::nullopt, 24);
    std::vector<std::string> published;
    preview.start([&](const std::string& s) { published.push_back(s); });
    for (size_t at = 0; at < audio.size(); at += 4000) {
        preview.processAudioChunk(
            std::vector<float>(audio.begin() + at, audio.begin() + std::min(audio.size(), at + 4000)));
        preview.drain();
    }
    std::string final = preview.finalize().get();
    EXPECT_GE(preview.cyclesRun(), 2);
    auto trim = [](std::string s) {
        s.erase(0, s.find_first_not_of(" \n"));
        s.erase(s.find_last_not_of(" \n") + 1);
        return s;
    };
    EXPECT_EQ(final, trim(whole.text));
}

TEST(PreviewOnTinyModel, LongerThanOneWindowPublishesAndFinalizes) {
    TinyEngine t;
    std::vector<float> audio = clip("long_9s.wav");
    StreamingASRCoordinator preview(t.engine, "auto", {"Talvora"}, std::string("Dictation"), 24);
    int published = 0;
    preview.start([&](const std::string&) { ++published; });
    for (size_t at = 0; at < audio.size(); at += 8000) {
        preview.processAudioChunk(
            std::vector<float>(audio.begin() + at, audio.begin() + std::min(audio.size(), at + 8000)));
        preview.drain();
    }
    std::string final = preview.finalize().get();
    EXPECT_GT(published, 0);
    EXPECT_EQ(preview.cyclesRun(), static_cast<int>(audio.size() / 8000) + 1);
    (void) final;
}
