// Uses of one loaded model side by side: each works in a context of its own, so two threads that
// recognise at once get what each gets alone. Built with -DTALVORA_SANITIZE=thread this is also
// the data-race check of the engine's uses.
#include "FixtureData.h"

#include "wavfile/WavFile.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace talvora::asr;
using namespace talvora::asr::testing;

namespace {

struct Job {
    std::string clip;
    std::string languageField;
    std::vector<float> samples;
    std::vector<int32_t> alone; // the ids the job gives with the model to itself
};

RecognizeOptions optionsFor(const Job& job) {
    RecognizeOptions o;
    o.maxTokens = 24;
    o.languageField = job.languageField;
    return o;
}

// The preview's way through the model: the audio encoded in one call, the prompt and a draft of
// the first `draft` greedy ids checked in one batched pass, then steps. Returns the greedy ids.
std::vector<int32_t> stepwise(const Model& m, RecognitionContext& context, const Job& job,
                              const std::vector<int32_t>& draft) {
    context.cache().clear();
    LogMel mel = m.logMel(job.samples.data(), job.samples.size());
    AudioFeatures audio = m.encodeWindow(context, mel, 0, mel.frames);
    PromptLayout layout = m.buildPrompt(audio.rows, job.languageField);
    std::vector<int32_t> ids = layout.ids;
    ids.insert(ids.end(), draft.begin(), draft.end());
    Embeddings e = m.embed(ids);
    Embeddings prompt = m.embed(layout.ids);
    m.mergeAudioFeatures(prompt, layout.ids, audio);
    std::copy(prompt.data.begin(), prompt.data.end(), e.data.begin());
    std::vector<int32_t> out = m.forwardGreedyRows(context, e, static_cast<int>(draft.size()) + 1);
    while (out.size() < 24 && !m.isStopToken(out.back())) out.push_back(m.nextToken(context, out.back()));
    return out;
}

} // namespace

TEST(AsrConcurrentContexts, TwoThreadsOnOneModelGetWhatEachGetsAlone) {
    const Model& m = fixtureModel("tiny-q8");
    std::vector<Job> jobs{{"speech_3s", "English", {}, {}}, {"long_9s", "auto", {}, {}}};
    for (Job& job : jobs) {
        job.samples = talvora::wav::readSpeechWav(clipWav(job.clip)).samples;
        job.alone = m.recognize(job.samples.data(), job.samples.size(), optionsFor(job)).tokenIds;
        ASSERT_GE(job.alone.size(), 4u) << job.clip;
    }
    // The step-wise use of each clip alone: its greedy ids, with the first three as the draft.
    std::vector<std::vector<int32_t>> stepwiseAlone;
    for (const Job& job : jobs) {
        RecognitionContext c = m.makeContext();
        stepwiseAlone.push_back(stepwise(m, c, job, {job.alone.begin(), job.alone.begin() + 3}));
        EXPECT_EQ(std::vector<int32_t>(stepwiseAlone.back().begin(), stepwiseAlone.back().begin() + 4),
                  std::vector<int32_t>(job.alone.begin(), job.alone.begin() + 4))
            << job.clip;
    }

    // Both at once, over and over: one thread keeps its context from round to round, the other
    // alternates a whole recognition in a fresh context with the step-wise use in a kept one.
    constexpr int kRounds = 6;
    std::atomic<int> ready{0};
    std::vector<std::vector<std::vector<int32_t>>> got(2);
    auto run = [&](int which) {
        const Job& job = jobs[static_cast<size_t>(which)];
        RecognitionContext kept = m.makeContext();
        ready.fetch_add(1);
        while (ready.load() < 2) std::this_thread::yield();
        for (int round = 0; round < kRounds; ++round) {
            if (which == 0) {
                got[0].push_back(m.recognize(kept, job.samples.data(), job.samples.size(), optionsFor(job)).tokenIds);
            } else if (round % 2 == 0) {
                got[1].push_back(m.recognize(job.samples.data(), job.samples.size(), optionsFor(job)).tokenIds);
            } else {
                got[1].push_back(stepwise(m, kept, job, {job.alone.begin(), job.alone.begin() + 3}));
            }
        }
    };
    std::thread a(run, 0), b(run, 1);
    a.join();
    b.join();

    ASSERT_EQ(got[0].size(), static_cast<size_t>(kRounds));
    ASSERT_EQ(got[1].size(), static_cast<size_t>(kRounds));
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        EXPECT_EQ(got[0][round], jobs[0].alone);
        EXPECT_EQ(got[1][round], round % 2 == 0 ? jobs[1].alone : stepwiseAlone[1]);
    }
}

// A context's stop flag ends its own use only: the other context on the model runs to its end.
TEST(AsrConcurrentContexts, AStopFlagStopsOnlyItsOwnContext) {
    const Model& m = fixtureModel("tiny-q8");
    const auto samples = talvora::wav::readSpeechWav(clipWav("long_9s")).samples;
    LogMel mel = m.logMel(samples.data(), samples.size());
    std::atomic<bool> stop{true};
    RecognitionContext stopped = m.makeContext(), running = m.makeContext();
    stopped.setStopFlag(&stop);
    EXPECT_THROW(m.encodeWindow(stopped, mel, 0, mel.frames), AsrError);
    EXPECT_EQ(m.encodeWindow(running, mel, 0, mel.frames).rows, Model::audioTokenCount(mel.frames));

    PromptLayout layout = m.buildPrompt(4, "English");
    Embeddings e = m.embed(layout.ids);
    EXPECT_THROW(m.forwardGreedyRows(stopped, e, 1), AsrError);
    EXPECT_EQ(stopped.cache().length(), 0) << "a stopped pass leaves the cache as it was";
    EXPECT_EQ(m.forwardGreedyRows(running, e, 1).size(), 1u);
    EXPECT_EQ(running.cache().length(), static_cast<int>(layout.ids.size()));
}
