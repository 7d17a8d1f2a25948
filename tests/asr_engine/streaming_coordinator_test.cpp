#include "speech/ASREngine.h"
#include "speech/StreamingASRCoordinator.h"
#include "speech/TextSeam.h"
#include "support/Harness.h"

#include <atomic>
#include <future>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>

using namespace talvora;

namespace {

// A scripted model whose "transcript" tells what the cache holds: it answers with one word
// "a<N>" (N = audio positions in the cache) when the prompt's suffix is in the cache, so a wrong
// trim or a feature fed twice shows in the text. Encoded windows are counted.
struct CountingCache : StepwiseContext {
    std::vector<int> kinds; // 0 text, 1 audio, 2 suffix marker, 3 generated
    int length() const override { return static_cast<int>(kinds.size()); }
    void trim(int n) override { kinds.resize(kinds.size() - std::min<size_t>(n, kinds.size())); }
};

struct ScriptedStepwise : StepwiseSpeechModel, RecognitionModel {
    static constexpr int hidden = 2;
    std::mutex m;
    int windowEncodes = 0, tailEncodes = 0, forwards = 0;
    std::vector<std::string> prompts;
    std::string textOverride;                     // when set, answers this text instead
    std::optional<std::shared_future<void>> gate; // holds the next cycle's model work until released (under m)
    std::atomic<bool> gateReached{false};
    int failForwardAt = -1;          // the forward pass with this number throws ...
    bool failAfterExtending = false; // ... after it has extended the cache
    void holdNextCycle(std::shared_future<void> g) {
        std::lock_guard lock(m);
        gate = std::move(g);
    }
    std::optional<std::shared_future<void>> passGate; // holds the next batched pass (under m)
    std::atomic<bool> passReached{false};
    void holdNextPass(std::shared_future<void> g) {
        std::lock_guard lock(m);
        passGate = std::move(g);
    }
    // Waits at a gate the test has set (once), telling it so through `reached`.
    void waitAtGate(std::optional<std::shared_future<void>>& slot, std::atomic<bool>& reached) {
        std::optional<std::shared_future<void>> g;
        {
            std::lock_guard lock(m);
            g.swap(slot);
        }
        if (g) {
            reached.store(true);
            g->wait();
        }
    }
    asr::LogMel logMel(const std::vector<float>& s) override {
        waitAtGate(gate, gateReached);
        asr::LogMel mel;
        mel.frames = static_cast<int>(s.size() / 160);
        mel.data.assign(static_cast<size_t>(mel.frames) * 128, 0.f);
        return mel;
    }
    std::unique_ptr<StepwiseContext> makeContext(const std::atomic<bool>*) override {
        return std::make_unique<CountingCache>();
    }
    AudioFeatures encodeWindow(StepwiseContext&, const asr::LogMel& mel, int first, int count) override {
        // A complete window is followed by more frames; anything else is a tail.
        (count == 800 && first + count < mel.frames ? windowEncodes : tailEncodes)++;
        AudioFeatures f;
        f.dim = hidden;
        f.tokens = 0;
        for (int c = 0; c < count; c += 100) f.tokens += (std::min(100, count - c) + 7) / 8;
        f.data.assign(static_cast<size_t>(f.tokens) * hidden, 0.f);
        for (int i = 0; i < f.tokens; ++i) f.data[i * hidden] = 1.f; // audio marker
        return f;
    }
    asr::PromptLayout buildPrompt(int audioTokens, const std::string& field) override {
        prompts.push_back(field);
        asr::PromptLayout l;
        l.ids.assign(3, 10);
        l.audioStart = 3;
        l.audioTokens = audioTokens;
        l.ids.insert(l.ids.end(), audioTokens, 151676);
        l.ids.push_back(20); // suffix
        l.ids.push_back(21);
        return l;
    }
    int hiddenSize() const override { return hidden; }
    std::vector<float> embed(const std::vector<int32_t>& ids) override {
        std::vector<float> e;
        for (int32_t id : ids) {
            e.push_back(id >= 1000 && id < 151000 ? 2.f : 0.f); // a generated token fed back as a draft
            e.push_back(id >= 20 && id < 30 ? 1.f : 0.f);
        }
        return e;
    }
    // The answer after the first `length` cached positions.
    int32_t answerAfter(const CountingCache& c, size_t length) {
        if (length > 0 && c.kinds[length - 1] == 3) return 151645; // generated already: stop
        return 1000 + static_cast<int32_t>(std::count(c.kinds.begin(), c.kinds.begin() + length, 1));
    }
    std::vector<int32_t> forwardGreedy(StepwiseContext& cache, const float* e, int positions, int count) override {
        waitAtGate(passGate, passReached);
        const bool fail = forwards++ == failForwardAt;
        if (fail && !failAfterExtending) throw std::runtime_error("forward failed");
        auto& c = static_cast<CountingCache&>(cache);
        const size_t before = c.kinds.size();
        for (int i = 0; i < positions; ++i)
            c.kinds.push_back(e[i * hidden] == 1.f ? 1 : e[i * hidden] == 2.f ? 3 : e[i * hidden + 1] == 1.f ? 2 : 0);
        if (fail) throw std::runtime_error("forward failed");
        std::vector<int32_t> ids;
        for (int r = positions - count; r < positions; ++r) ids.push_back(answerAfter(c, before + r + 1));
        return ids;
    }
    int32_t nextToken(StepwiseContext& cache, int32_t) override {
        auto& c = static_cast<CountingCache&>(cache);
        c.kinds.push_back(3);
        return answerAfter(c, c.kinds.size());
    }
    std::string decodeText(const std::vector<int32_t>& ids) override {
        if (!textOverride.empty()) return textOverride;
        std::string s;
        for (int32_t id : ids) s += (s.empty() ? "a" : " a") + std::to_string(id - 1000);
        return "language English<asr_text>" + s;
    }
    // Whole-recording recognition: answers "whole <samples>", or fails on command.
    bool failWhole = false;
    ASRResult recognize(const std::vector<float>& samples, int, const std::string&) override {
        if (failWhole) throw std::runtime_error("recognition failed");
        ASRResult r;
        r.text = " whole " + std::to_string(samples.size()) + "\n";
        return r;
    }
    StepwiseSpeechModel* stepwise() override { return this; }
};

struct Fixture {
    std::shared_ptr<ScriptedStepwise> model = std::make_shared<ScriptedStepwise>();
    ASREngine engine{[this](const std::string&) -> std::shared_ptr<RecognitionModel> { return model; }};
    std::mutex m;
    std::vector<std::string> previews;
    std::unique_ptr<StreamingASRCoordinator> coordinator;
    explicit Fixture(std::vector<std::string> hot = {}) {
        engine.loadModel("owner/model").get();
        coordinator = std::make_unique<StreamingASRCoordinator>(engine, "auto", hot, std::nullopt, 512, 0.5);
        coordinator->start([this](const std::string& t) {
            std::lock_guard l(m);
            previews.push_back(t);
        });
    }
    // Chunks handed over one by one, each handled (and its cycle run) before the next arrives.
    void feed(int chunks, int size) {
        for (int i = 0; i < chunks; ++i) {
            coordinator->processAudioChunk(std::vector<float>(size, 0.1f));
            coordinator->drain();
        }
    }
};

// Audio tokens of s seconds (100-frame chunks of 13 tokens, a short last chunk ceil(r/8)).
int tokensFor(int frames) {
    int t = 0;
    for (int c = 0; c < frames; c += 100) t += (std::min(100, frames - c) + 7) / 8;
    return t;
}

// The audio tokens that a text of the counting model stands for: the sum over its words "a<N>".
int countedTokens(const std::string& text) {
    int sum = 0;
    for (size_t at = text.find('a'); at != std::string::npos; at = text.find('a', at + 1))
        sum += std::stoi(text.substr(at + 1));
    return sum;
}

} // namespace

TEST(StreamingASRCoordinator, CyclesStartEvery8000SamplesAndPublishOnce) {
    Fixture f;
    f.feed(1, 4000);
    EXPECT_EQ(f.coordinator->cyclesRun(), 0);
    f.feed(1, 4000); // 8000: the first cycle
    EXPECT_EQ(f.coordinator->cyclesRun(), 1);
    f.feed(1, 4000);
    EXPECT_EQ(f.coordinator->cyclesRun(), 1);
    f.feed(1, 4000); // 16000: the next
    EXPECT_EQ(f.coordinator->cyclesRun(), 2);
    ASSERT_EQ(f.previews.size(), 2u);
    EXPECT_EQ(f.previews[0], "a" + std::to_string(tokensFor(50))); // no language header shown
    EXPECT_EQ(f.previews[1], "a" + std::to_string(tokensFor(100)));

    f.model->textOverride = "language English<asr_text>same";
    f.feed(2, 4000);
    f.feed(2, 4000);
    EXPECT_EQ(f.coordinator->cyclesRun(), 4);
    EXPECT_EQ(f.previews.back(), "same");
    EXPECT_EQ(std::count(f.previews.begin(), f.previews.end(), "same"), 1); // repeated text published once
    f.model->textOverride = "language None<asr_text>";
    f.feed(2, 4000);
    EXPECT_EQ(f.previews.back(), "same"); // an empty text is never published
}

TEST(StreamingASRCoordinator, UnderAMinimumNothingRunsAndFinalizeGivesEmpty) {
    Fixture f;
    f.feed(1, 7999);
    EXPECT_EQ(f.coordinator->finalize().get(), "");
    EXPECT_EQ(f.coordinator->cyclesRun(), 0);
    EXPECT_TRUE(f.previews.empty());
}

TEST(StreamingASRCoordinator, CacheIsTrimmedAndExtendedAcrossCycles) {
    Fixture f;
    // 12 s in 0.5 s chunks: one complete window appears at 8 s and is encoded once.
    f.feed(24, 8000);
    EXPECT_EQ(f.model->windowEncodes, 1);
    EXPECT_EQ(f.previews.back(), "a" + std::to_string(tokensFor(800) + tokensFor(400)));
    // Every cycle after the first fed only new audio, the suffix and generated tokens: the answer
    // counts exactly the audio of 12 s, so nothing was fed twice or trimmed wrongly.
    EXPECT_EQ(f.model->prompts.size(), 1u);
}

TEST(StreamingASRCoordinator, SeventeenSecondsCommitAndLaterPreviewsBeginWithTheCommittedText) {
    Fixture f;
    f.feed(34, 8000); // 17 s
    // The cycle at 16 s saw two complete windows: it committed and dropped 256000 samples.
    EXPECT_EQ(f.model->windowEncodes, 2);
    const std::string committed = "a" + std::to_string(2 * tokensFor(800));
    auto it = std::find(f.previews.begin(), f.previews.end(), committed);
    ASSERT_NE(it, f.previews.end());
    EXPECT_EQ(f.previews.back(), committed + " a" + std::to_string(tokensFor(100)));
    EXPECT_EQ(f.model->prompts.size(), 2u); // the cache started afresh after the commit
    EXPECT_EQ(f.coordinator->finalize().get(), committed + " a" + std::to_string(tokensFor(100)));
}

TEST(StreamingASRCoordinator, CyclesCoalesceWhenModelWorkIsSlowerThanAudio) {
    Fixture f;
    std::promise<void> release;
    f.model->holdNextCycle(release.get_future().share());
    // The first cycle's model work is slow: 19 s of audio arrive while it runs. It is not thrown
    // away, and the chunks behind it bring one more cycle, on the newest audio, not one per 0.5 s.
    f.coordinator->processAudioChunk(std::vector<float>(8000, 0.1f));
    while (!f.model->gateReached.load()) std::this_thread::yield(); // the first cycle has begun its model work
    for (int i = 0; i < 38; ++i) f.coordinator->processAudioChunk(std::vector<float>(8000, 0.1f));
    release.set_value();
    f.coordinator->drain();
    EXPECT_EQ(f.coordinator->cyclesRun(), 2);
    ASSERT_EQ(f.previews.size(), 2u);
    EXPECT_EQ(f.previews[0], "a" + std::to_string(tokensFor(50)));
    // 39 chunks = 19.5 s: two complete windows and a 3.5 s tail. The second cycle commits the
    // windows' text alone and leaves the tail in the buffer for the next cycle.
    EXPECT_EQ(f.previews[1], "a" + std::to_string(2 * tokensFor(800)));
    f.feed(1, 8000); // 20 s
    EXPECT_EQ(f.previews.back(), "a" + std::to_string(2 * tokensFor(800)) + " a" + std::to_string(tokensFor(400)));
}

TEST(StreamingASRCoordinator, EveryWordAppearsOnceAcrossACommit) {
    // The audio arrives in one chunk; its cycle (or, when finalize comes first, the last cycle)
    // commits two windows with a tail. The transcript must stand for each audio token once.
    struct Case {
        const char* name;
        int samples;
        bool cycleBeforeFinalize;
        int tailFrames;
    } cases[] = {
        {"a 1 s tail left by a preview cycle", 17 * 16000, true, 100},
        {"a 1 s tail in the last cycle", 17 * 16000, false, 100},
        {"a tail shorter than a cycle's minimum", 16 * 16000 + 4000, true, 25},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        f.coordinator->processAudioChunk(std::vector<float>(c.samples, 0.1f));
        if (c.cycleBeforeFinalize) f.coordinator->drain();
        const std::string final = f.coordinator->finalize().get();
        EXPECT_EQ(countedTokens(final), 2 * tokensFor(800) + tokensFor(c.tailFrames)) << final;
    }
}

TEST(StreamingASRCoordinator, ReleaseStopsACycleThatLeavesAudioOutAndTakesOneThatCoversIt) {
    for (bool moreAudio : {true, false}) {
        SCOPED_TRACE(moreAudio ? "audio arrived after the cycle began" : "the cycle covers all the audio");
        Fixture f;
        f.feed(2, 8000);
        const int before = f.coordinator->cyclesRun();
        std::promise<void> release;
        f.model->holdNextPass(release.get_future().share());
        f.coordinator->processAudioChunk(std::vector<float>(8000, 0.1f)); // 1.5 s: a cycle, held in its pass
        while (!f.model->passReached.load()) std::this_thread::yield();
        if (moreAudio) f.coordinator->processAudioChunk(std::vector<float>(4000, 0.1f));
        auto final = f.coordinator->finalize();
        release.set_value();
        // A cycle that leaves audio out stops at its next token and the last cycle takes all the
        // audio; one that covers it all runs on, and no last cycle repeats it.
        EXPECT_EQ(final.get(), "a" + std::to_string(tokensFor(moreAudio ? 175 : 150)));
        EXPECT_EQ(f.coordinator->cyclesStopped(), moreAudio ? 1 : 0);
        EXPECT_EQ(f.coordinator->cyclesRun(), before + 1);
    }
}

// A discarded hold's preview: cancel() runs no last cycle over what it was given, stops a cycle
// under way at its next step, and lets no later chunk start one.
TEST(StreamingASRCoordinator, CancelRunsNoLastCycleAndStopsTheOneUnderWay) {
    for (bool cycleUnderWay : {false, true}) {
        SCOPED_TRACE(cycleUnderWay ? "a cycle under way" : "audio not yet recognised");
        Fixture f;
        f.feed(2, 8000);
        const int before = f.coordinator->cyclesRun();
        const size_t previews = f.previews.size();
        std::promise<void> release;
        if (cycleUnderWay) {
            f.model->holdNextPass(release.get_future().share());
            f.coordinator->processAudioChunk(std::vector<float>(8000, 0.1f)); // a cycle, held in its pass
            while (!f.model->passReached.load()) std::this_thread::yield();
        } else {
            f.coordinator->processAudioChunk(std::vector<float>(4000, 0.1f)); // under the interval
            f.coordinator->drain();
        }
        auto cancelled = f.coordinator->cancel();
        if (cycleUnderWay) release.set_value();
        EXPECT_TRUE(cancelled.get());
        f.coordinator->processAudioChunk(std::vector<float>(16000, 0.1f)); // ignored
        f.coordinator->drain();
        EXPECT_EQ(f.coordinator->cyclesRun(), before);
        EXPECT_EQ(f.coordinator->cyclesStopped(), cycleUnderWay ? 1 : 0);
        EXPECT_EQ(f.previews.size(), previews);
    }
}

TEST(StreamingASRCoordinator, AFailedCycleLeavesCacheAndCountsAsTheyWere) {
    // The forward pass of the cycle at 8 s, which encodes the first complete window, fails; the
    // cycle at 8.5 s must still feed that window.
    for (bool afterExtending : {false, true}) {
        SCOPED_TRACE(afterExtending ? "failed after extending the cache" : "failed before extending it");
        Fixture f;
        f.feed(15, 8000); // 7.5 s: 15 cycles, one forward pass each
        f.model->failForwardAt = f.model->forwards;
        f.model->failAfterExtending = afterExtending;
        f.feed(1, 8000); // 8 s: fails
        EXPECT_EQ(f.previews.back(), "a" + std::to_string(tokensFor(750)));
        f.feed(1, 8000); // 8.5 s
        EXPECT_EQ(f.previews.back(), "a" + std::to_string(tokensFor(800) + tokensFor(50)));
        f.feed(2, 8000); // 9.5 s
        EXPECT_EQ(f.previews.back(), "a" + std::to_string(tokensFor(800) + tokensFor(150)));
    }
}

TEST(StreamingASRCoordinator, HotwordsCappedAt20AndChunksAfterFinalizeIgnored) {
    std::vector<std::string> hot;
    for (int i = 0; i < 25; ++i) hot.push_back("w" + std::to_string(i));
    Fixture f(hot);
    f.feed(2, 4000);
    ASSERT_EQ(f.model->prompts.size(), 1u);
    EXPECT_NE(f.model->prompts[0].find("w19"), std::string::npos);
    EXPECT_EQ(f.model->prompts[0].find("w20"), std::string::npos);
    std::string final = f.coordinator->finalize().get();
    EXPECT_FALSE(final.empty());
    int runs = f.coordinator->cyclesRun();
    f.feed(4, 8000);
    EXPECT_EQ(f.coordinator->cyclesRun(), runs);
}

TEST(StreamingASRCoordinator, AFailedLastCycleFallsBackToTheWholeRecording) {
    // The preview stands for the first 2 s; the last cycle, which would add the end, fails. The
    // final text must not be that preview: the whole recording is recognised, and only when that
    // fails too does finalize fail, with its error.
    for (bool wholeFails : {false, true}) {
        SCOPED_TRACE(wholeFails ? "whole recognition fails too" : "whole recognition succeeds");
        Fixture f;
        f.feed(4, 8000);
        ASSERT_FALSE(f.previews.empty());
        f.feed(1, 6000); // the end of what was said: no cycle of its own
        f.model->failForwardAt = f.model->forwards;
        f.model->failWhole = wholeFails;
        auto final = f.coordinator->finalize();
        if (!wholeFails) {
            EXPECT_EQ(final.get(), "whole 38000");
        } else {
            try {
                final.get();
                ADD_FAILURE() << "finalize gave a text";
            } catch (const std::exception& e) {
                EXPECT_STREQ(e.what(), "recognition failed");
            }
        }
    }
}

TEST(StreamingASRCoordinator, EngineNotReadyKeepsThePreviewAndFinalizeFails) {
    Fixture f;
    f.feed(2, 4000);
    ASSERT_EQ(f.previews.size(), 1u);
    f.engine.unloadModel().get();
    f.feed(2, 4000);
    EXPECT_EQ(f.previews.size(), 1u);
    // Neither the last cycle nor a whole recognition can run: the error is the result.
    auto final = f.coordinator->finalize();
    try {
        final.get();
        ADD_FAILURE() << "finalize gave a text";
    } catch (const ASRError& e) {
        EXPECT_EQ(e.kind(), ASRError::Kind::modelNotLoaded);
    }
}

TEST(TextSeam, JoinsWithABlankUnlessCjk) {
    struct Case {
        const char* a;
        const char* b;
        const char* joined;
    } cases[] = {
        {"hello", "world", "hello world"},
        {"你好", "世界", "你好世界"},
        {"hello", "世界", "hello世界"},
        {"句号。", "Next", "句号。Next"},
        {"", "x", "x"},
        {"x", "", "x"},
        {"a ", "b", "a b"},
    };
    for (const auto& c : cases) EXPECT_EQ(joinAtSeam(c.a, c.b), c.joined);
}
