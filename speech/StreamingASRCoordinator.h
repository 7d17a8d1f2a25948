#pragma once
// The live preview of one hold: recognises the growing recording again and again on the model that
// the speech engine lends, and publishes the preview text. Complete 8 s windows of mel frames are
// encoded once and kept; the key/value cache keeps the prompt and their audio between cycles, so a
// cycle feeds only the new windows, the tail, the prompt's suffix and the generated tokens. Two
// complete windows commit their text and start afresh: the committing cycle recognises those
// windows alone, so the committed text covers exactly the audio that is dropped, and the tail
// waits for the next cycle (no word is recognised on both sides of the seam). The last cycle, run
// by finalize(), recognises everything that is left.
//
// A cycle that fails leaves the encoded windows, the cache and the counts as they were before it,
// so the next cycle feeds everything that is not in the cache.
//
// Everything runs on the coordinator's own executor, chunks strictly in arrival order. A cycle's
// model work is never thrown away once begun: cycles are coalesced instead, so while one runs at
// most one more is waiting, and that one takes the newest audio when it starts. On a CPU a cycle
// can take longer than the 0.5 s between cycles; previews and commits still happen.

#include "base/SerialExecutor.h"
#include "speech/StepwiseSpeechModel.h"

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace talvora {

class ASREngine;

class StreamingASRCoordinator {
public:
    static constexpr int nWindowInfer = 800;
    static constexpr int samplesPerWindow = nWindowInfer * 160;
    static constexpr int maxGeneratedTokens = 512;
    static constexpr int maxHotwords = 20;

    using PreviewCallback = std::function<void(const std::string& fullText)>;

    StreamingASRCoordinator(ASREngine& engine, std::string language, std::vector<std::string> hotwords,
                            std::optional<std::string> sceneContext, int maxTokens, double transcriptionInterval = 0.5);
    ~StreamingASRCoordinator();

    // Starts streaming; every published preview (the full text so far) goes to onPreview, called on
    // the coordinator's thread.
    void start(PreviewCallback onPreview);
    // Hands over the next converted chunk; returns at once. Ignored before start and after finalize.
    void processAudioChunk(std::vector<float> chunk);
    // Runs a last cycle on what was recorded and gives the final text. When that cycle fails, the
    // whole recording is recognised through the engine instead; the future fails only when that
    // fails too.
    std::future<std::string> finalize();

    // Blocks until everything handed over so far has been handled (tests).
    void drain() {
        executor_.drain(); // the chunks, which may queue a cycle
        executor_.drain(); // that cycle
    }
    // Cycles that ran model work / that published a text (benchmarks, tests).
    int cyclesRun() const { return cyclesRun_.load(); }
    int cyclesPublished() const { return cyclesPublished_.load(); }
    // Samples since start (committed ones included) that the latest cycle recognised.
    size_t lastCycleSampleCount() const { return lastCycleSamples_.load(); }

private:
    struct CycleResult {
        std::string text;
        bool commit = false;
    };
    void handleChunk(std::vector<float> chunk);
    // isLast: the cycle run by finalize(), which also recognises the tail when it commits.
    void runCycle(bool isLast);
    CycleResult incrementalTranscribe(StepwiseSpeechModel& model, const std::vector<float>& audio, bool isLast);
    // Puts the cache and the counts back to what they were before a failed cycle's model work.
    void rollBackFailedCycle(size_t windowsBefore, int frozenBefore, int partialBefore, int suffixBefore,
                             int generatedBefore);
    std::string firstCyclePrefill(StepwiseSpeechModel& model, const AudioFeatures& features, int tailTokens);
    std::string subsequentCycleUpdate(StepwiseSpeechModel& model, const std::optional<AudioFeatures>& tail,
                                      int newWindows, int windowsBefore);
    std::string generateText(StepwiseSpeechModel& model, std::vector<float> logits, DecoderCache& cache);

    ASREngine& engine_;
    const std::string language_;
    const std::vector<std::string> hotwords_;
    const std::optional<std::string> sceneContext_;
    const int maxTokens_;
    const int intervalSamples_;

    // Executor-only state.
    std::vector<float> audioBuffer_;
    std::vector<float> recording_; // every sample since start, also those a commit dropped
    std::vector<AudioFeatures> encodedWindows_;
    int frozenAudioTokenCount_ = 0;
    std::string committedText_;
    std::unique_ptr<DecoderCache> cache_;
    int prefixTokenCount_ = 0;
    int currentPartialTokenCount_ = 0;
    int suffixTokenCount_ = 0;
    int generatedTokenCount_ = 0;
    std::optional<std::vector<float>> suffixEmbeds_;
    std::string previousText_;
    size_t samplesAtLastTranscription_ = 0;
    bool cyclePending_ = false;
    bool cacheChanged_ = false; // the running cycle has trimmed or extended cache_
    bool isStreaming_ = false;
    bool headerExpected_ = true;
    PreviewCallback onPreview_;

    std::atomic<bool> finalizing_{false};
    std::atomic<int> cyclesRun_{0};
    std::atomic<int> cyclesPublished_{0};
    std::atomic<size_t> lastCycleSamples_{0};
    size_t droppedSamples_ = 0; // executor only
    SerialExecutor executor_{"talvora.stream"};
};

} // namespace talvora
