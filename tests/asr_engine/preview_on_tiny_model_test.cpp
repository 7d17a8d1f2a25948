// The engine and the live preview on a tiny real-format model: both paths run the same model, so
// for a recording shorter than one window the preview's final text equals whole-recording
// recognition of the same audio.
#include "speech/ASREngine.h"
#include "speech/CpuRecognitionModel.h"
#include "speech/StreamingASRCoordinator.h"
#include "support/Harness.h"
#include "wavfile/WavFile.h"

#include <algorithm>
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

namespace {

// The preview fed in chunks as capture delivers them; its final text.
std::string previewOf(ASREngine& engine, const std::vector<float>& audio, const std::string& language, int maxTokens,
                      size_t chunk, int* cycles = nullptr) {
    StreamingASRCoordinator preview(engine, language, {}, std::nullopt, maxTokens);
    preview.start([](const std::string&) {});
    for (size_t at = 0; at < audio.size(); at += chunk) {
        preview.processAudioChunk(
            std::vector<float>(audio.begin() + at, audio.begin() + std::min(audio.size(), at + chunk)));
        preview.drain();
    }
    std::string final = preview.finalize().get();
    if (cycles) *cycles = preview.cyclesRun();
    return final;
}

std::string trimmed(std::string s) {
    s.erase(0, s.find_first_not_of(" \n"));
    s.erase(s.find_last_not_of(" \n") + 1);
    return s;
}

} // namespace

TEST(PreviewOnTinyModel, KeptWindowsAndCheckedDraftsGiveTheWholeRecordingText) {
    // Every cycle checks the previous cycle's tokens as a draft and reuses the complete window;
    // the final text is still that of greedy decoding over the whole recording. In the last case a
    // loud second after the first window raises the mel's floor, so that window's frames change
    // and it must be encoded again.
    TinyEngine t;
    std::vector<float> longClip = clip("long_9s.wav");
    std::vector<float> louder = longClip;
    for (size_t i = 0; i < 16000; ++i) louder.push_back(std::clamp(longClip[i] * 40.f, -1.f, 1.f));
    struct Case {
        const char* name;
        std::vector<float> audio;
        const char* language;
    } cases[] = {
        {"one window and a tail", longClip, "auto"},
        {"a forced language", longClip, "en"},
        {"a louder end", louder, "auto"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASRResult whole = t.engine.transcribe(c.audio, c.language, {}, std::nullopt, 24).get();
        int cycles = 0;
        EXPECT_EQ(previewOf(t.engine, c.audio, c.language, 24, 4000, &cycles), trimmed(whole.text));
        EXPECT_GE(cycles, 10);
    }
}

TEST(PreviewOnTinyModel, ABatchedDraftCheckAgreesWithStepByStepDecoding) {
    auto model = CpuRecognitionModel::loadFolder(fixture("models/tiny-q8"));
    StepwiseSpeechModel& m = *model;
    const std::vector<float> audio = clip("speech_3s.wav");
    asr::LogMel mel = m.logMel(audio);
    auto cache = m.makeContext();
    AudioFeatures features = m.encodeWindow(*cache, mel, 0, mel.frames);
    asr::PromptLayout layout = m.buildPrompt(features.tokens, "English");
    std::vector<float> prompt = m.embed(layout.ids);
    std::copy(features.data.begin(), features.data.end(),
              prompt.begin() + static_cast<size_t>(layout.audioStart) * m.hiddenSize());
    const int length = static_cast<int>(layout.ids.size());

    // Plain greedy decoding, one step per token.
    std::vector<int32_t> greedy{m.forwardGreedy(*cache, prompt.data(), length, 1)[0]};
    while (greedy.size() < 12) greedy.push_back(m.nextToken(*cache, greedy.back()));

    // The same tokens as a draft: one pass gives, after the prompt and after each draft token,
    // the greedy choice. A draft wrong from its fifth token on agrees up to that token only.
    for (int wrongFrom : {-1, 4}) {
        SCOPED_TRACE(wrongFrom < 0 ? "the greedy draft" : "a draft wrong from its fifth token");
        std::vector<int32_t> draft(greedy.begin(), greedy.end() - 1);
        if (wrongFrom >= 0) draft[wrongFrom] = draft[wrongFrom] == 100 ? 101 : 100;
        std::vector<float> input = prompt;
        std::vector<float> drafted = m.embed(draft);
        input.insert(input.end(), drafted.begin(), drafted.end());
        auto batched = m.makeContext();
        const int d = static_cast<int>(draft.size());
        std::vector<int32_t> choice = m.forwardGreedy(*batched, input.data(), length + d, d + 1);
        ASSERT_EQ(choice.size(), draft.size() + 1);
        const int agree = wrongFrom < 0 ? d + 1 : wrongFrom + 1;
        for (int i = 0; i < agree; ++i) EXPECT_EQ(choice[i], greedy[i]) << "after draft token " << i;
        // Trimmed to the agreeing draft, the cache goes on as step-by-step decoding does.
        if (wrongFrom >= 0) {
            batched->trim(d - wrongFrom);
            EXPECT_EQ(m.nextToken(*batched, greedy[wrongFrom]), greedy[wrongFrom + 1]);
        }
    }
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
