#pragma once
// The live preview of one hold: recognises the growing recording again and again on the model that
// the speech engine lends, and publishes the preview text. Complete 8 s windows of mel frames are
// encoded once and kept for as long as their frames stay the same; the key/value cache keeps the
// prompt and their audio between cycles, so a cycle feeds only the new windows, the tail, the
// prompt's suffix and a draft: the tokens the latest decoding kept. The draft is checked in the
// same batched pass (the greedy choice after every draft position comes out of it), the longest
// prefix that greedy decoding agrees with is kept, and only the tokens after it are generated one
// by one; the text is the greedy text all the same. Two complete windows commit their text and
// start afresh: the committing cycle recognises those windows alone, so the committed text covers
// exactly the audio that is dropped, and the tail waits for the next cycle (no word is recognised
// on both sides of the seam). The last cycle, run by finalize(), recognises everything that is
// left.
//
// A cycle that fails leaves the encoded windows and the cache's prompt and windows, so the next
// cycle feeds everything that is not in the cache.
//
// Everything runs on the coordinator's own executor, chunks strictly in arrival order. A preview
// cycle's model work is never thrown away for a newer cycle: cycles are coalesced instead, so
// while one runs at most one more is waiting, and that one takes the newest audio when it starts.
// finalize() never waits for a cycle that leaves audio out: such a cycle stops at its next layer
// or token, and what it decoded so far is the last cycle's draft. A cycle that covers all the
// audio runs on and its text is the final one.

#include "base/SerialExecutor.h"
#include "speech/StepwiseSpeechModel.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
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
    Future<std::string> finalize();

    // Blocks until everything handed over so far has been handled (tests).
    void drain() {
        executor_.drain(); // the chunks, which may queue a cycle
        executor_.drain(); // that cycle
    }
    // What one cycle's model work took (benchmarks).
    struct CycleStats {
        size_t samples = 0;        // since start, committed ones included
        bool last = false;         // run by finalize()
        double encodeSeconds = 0;  // log-mel, new windows and tail
        double passSeconds = 0;    // the batched pass over new audio, suffix and draft
        double stepSeconds = 0;    // tokens generated one by one
        int windowsEncoded = 0;    // complete windows encoded in this cycle
        int draftTokens = 0;       // checked in the batched pass
        int acceptedTokens = 0;    // of those, the prefix greedy decoding agreed with
        int steppedTokens = 0;     // decoding steps after the pass
        double startedAfterFinalize = 0; // the last cycle: from finalize() to its start
    };
    CycleStats lastCycleStats() const;
    // Called on the coordinator's thread after every cycle of every coordinator (benchmarks).
    static void setCycleObserver(std::function<void(const CycleStats&)> observer);
    // Cycles that ran model work / that published a text (benchmarks, tests).
    int cyclesRun() const { return cyclesRun_.load(); }
    int cyclesPublished() const { return cyclesPublished_.load(); }
    // Samples since start (committed ones included) that the latest cycle recognised.
    size_t lastCycleSampleCount() const { return lastCycleSamples_.load(); }
    // Cycles that finalize() stopped because they left audio out (tests, benchmarks).
    int cyclesStopped() const { return cyclesStopped_.load(); }

private:
    struct CycleResult {
        std::string text;
        bool commit = false;
    };
    // A complete window's encoder output and the mel frames it was encoded from.
    struct EncodedWindow {
        AudioFeatures features;
        std::vector<float> mel; // [bins][nWindowInfer]
    };
    void handleChunk(std::vector<float> chunk);
    // isLast: the cycle run by finalize(), which also recognises the tail when it commits.
    void runCycle(bool isLast);
    CycleResult incrementalTranscribe(StepwiseSpeechModel& model, const std::vector<float>& audio, bool isLast,
                                      CycleStats& stats);
    // Feeds what the cache lacks (the whole prompt when there is no cache) and the draft in one
    // pass, then decodes greedily from the first token the draft got wrong.
    std::string decode(StepwiseSpeechModel& model, const std::optional<AudioFeatures>& tail, bool isLast,
                       bool commit, CycleStats& stats);
    // Whether the running cycle gives way to finalize(): it is not the last and leaves audio out.
    bool cycleStopped(bool isLast, bool commit) const;
    int cacheBase() const; // prompt prefix and the cached windows' audio tokens

    ASREngine& engine_;
    const std::string language_;
    const std::vector<std::string> hotwords_;
    const std::optional<std::string> sceneContext_;
    const int maxTokens_;
    const int intervalSamples_;

    // Executor-only state.
    std::vector<float> audioBuffer_;
    std::vector<float> recording_; // every sample since start, also those a commit dropped
    std::vector<EncodedWindow> encodedWindows_;
    std::string committedText_;
    // The cache holds the prompt's prefix, then the audio tokens of the first cachedWindows_
    // entries of encodedWindows_; whatever follows (tail, suffix, generated tokens) is fed again
    // by every cycle.
    std::unique_ptr<DecoderCache> cache_;
    int prefixTokenCount_ = 0;
    int cachedWindows_ = 0;
    std::optional<std::vector<float>> suffixEmbeds_;
    std::vector<int32_t> draft_; // the tokens the latest decoding kept
    std::string previousText_;
    size_t samplesAtLastTranscription_ = 0;
    size_t coveredSamples_ = 0; // buffer length the latest cycle recognised in full; 0 when none did
    size_t cycleSamples_ = 0;   // samples since start of the running cycle
    bool cyclePending_ = false;
    bool isStreaming_ = false;
    bool headerExpected_ = true;
    PreviewCallback onPreview_;

    std::atomic<bool> finalizing_{false};
    std::atomic<bool> stopCycle_{false};            // set by finalize() for a cycle that leaves audio out
    std::atomic<size_t> handedOver_{0};             // samples handed to processAudioChunk
    std::atomic<size_t> runningCycleSamples_{0};    // 0 when no cycle runs
    std::atomic<bool> runningCycleCommits_{false};
    std::atomic<int> cyclesRun_{0};
    std::atomic<int> cyclesPublished_{0};
    std::atomic<int> cyclesStopped_{0};
    std::atomic<size_t> lastCycleSamples_{0};
    mutable std::mutex statsMutex_;
    CycleStats lastStats_;
    size_t droppedSamples_ = 0; // executor only
    std::chrono::steady_clock::time_point finalizeCalled_;
    SerialExecutor executor_{"talvora.stream"};
};

} // namespace talvora
