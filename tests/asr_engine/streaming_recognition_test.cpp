// The preview's stream recognition on its own, on the tiny real-format model: driven cycle by cycle
// without the coordinator, and two streams and a whole recognition at once on one model, outside
// the inference lock: each use has its own context, so each gets what it gets alone.
#include "speech/CpuRecognitionModel.h"
#include "speech/LanguagePrompt.h"
#include "speech/StreamingRecognition.h"
#include "support/Harness.h"
#include "wavfile/WavFile.h"

#include <algorithm>
#include <atomic>
#include <gtest/gtest.h>
#include <thread>

using namespace talvora;

namespace {

std::string fixture(const std::string& rel) { return (test::fixturesDir() / "asr-tiny" / rel).string(); }

std::vector<float> clip(const std::string& name) { return wav::readSpeechWav(fixture("audio/" + name)).samples; }

std::string trimmed(std::string s) {
    s.erase(0, s.find_first_not_of(" \n"));
    s.erase(s.find_last_not_of(" \n") + 1);
    return s;
}

// Chunks of 4000 samples, a cycle every 8000 new ones, then the last cycle; the stream's text.
std::string streamed(const std::shared_ptr<CpuRecognitionModel>& model, const std::vector<float>& audio,
                     const std::string& language) {
    std::atomic<bool> stop{false};
    StreamingRecognition stream(language, {}, std::nullopt, 24, &stop);
    const std::shared_ptr<RecognitionModel> lent = model;
    auto cycle = [&](bool last) {
        StreamingCycleStats stats;
        stream.finish(stream.work(lent, *model, stream.buffer(), last, stats, {}));
    };
    size_t atLastCycle = 0;
    for (size_t at = 0; at < audio.size(); at += 4000) {
        stream.append(std::vector<float>(audio.begin() + at, audio.begin() + std::min(audio.size(), at + 4000)));
        if (stream.buffer().size() - atLastCycle >= 8000) {
            atLastCycle = stream.buffer().size();
            cycle(false);
        }
    }
    cycle(true);
    stream.endUse();
    return stream.text();
}

std::string whole(CpuRecognitionModel& model, const std::vector<float>& audio, const std::string& language) {
    return trimmed(model.recognize(audio, 24, makeLanguagePrompt(resolveLanguageText(language), {}, std::nullopt)).text);
}

} // namespace

TEST(StreamingRecognitionOnTinyModel, TwoStreamsAndAWholeRecognitionAtOnceGetWhatEachGetsAlone) {
    auto model = CpuRecognitionModel::loadFolder(fixture("models/tiny-q8"));
    const std::vector<float> shortClip = clip("speech_3s.wav"), longClip = clip("long_9s.wav");
    // Alone, a stream's text is the whole recording's (one window and a tail at most).
    const std::string shortText = whole(*model, shortClip, "en"), longText = whole(*model, longClip, "auto");
    ASSERT_FALSE(longText.empty());
    EXPECT_EQ(streamed(model, shortClip, "en"), shortText);
    EXPECT_EQ(streamed(model, longClip, "auto"), longText);

    constexpr int kRounds = 3;
    std::atomic<int> ready{0};
    auto together = [&] {
        ready.fetch_add(1);
        while (ready.load() < 3) std::this_thread::yield();
    };
    std::vector<std::string> a, b, c;
    std::thread ta([&] {
        together();
        for (int i = 0; i < kRounds; ++i) a.push_back(streamed(model, shortClip, "en"));
    });
    std::thread tb([&] {
        together();
        for (int i = 0; i < kRounds; ++i) b.push_back(streamed(model, longClip, "auto"));
    });
    std::thread tc([&] {
        together();
        for (int i = 0; i < kRounds; ++i) c.push_back(whole(*model, longClip, "auto"));
    });
    ta.join();
    tb.join();
    tc.join();
    EXPECT_EQ(a, std::vector<std::string>(kRounds, shortText));
    EXPECT_EQ(b, std::vector<std::string>(kRounds, longText));
    EXPECT_EQ(c, std::vector<std::string>(kRounds, longText));
}
