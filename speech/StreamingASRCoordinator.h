#pragma once
// The live preview of one hold: schedules the cycles of the hold's StreamingRecognition (which
// keeps the windows, the cache, the draft and the commits) on the model that the speech engine
// lends, and publishes the preview text. The last cycle, run by finalize(), recognises everything
// that is left.
//
// Everything runs on the coordinator's own executor, chunks strictly in arrival order. A preview
// cycle's model work is never thrown away for a newer cycle: cycles are coalesced instead, so
// while one runs at most one more is waiting, and that one takes the newest audio when it starts.
// finalize() never waits for a cycle that leaves audio out: such a cycle stops at its next layer
// or token, and what it decoded so far is the last cycle's draft. A cycle that covers all the
// audio runs on and its text is the final one.

#include "base/SerialExecutor.h"
#include "speech/StreamingRecognition.h"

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
    static constexpr int nWindowInfer = StreamingRecognition::nWindowInfer;
    static constexpr int samplesPerWindow = StreamingRecognition::samplesPerWindow;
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
    // Ends streaming without a last cycle (the hold was given up): a cycle under way stops at its
    // next layer or token, no further cycle runs, and the preview callback is let go. The future
    // is ready once nothing of this coordinator uses the model any more.
    Future<bool> cancel();

    // Blocks until everything handed over so far has been handled (tests).
    void drain() {
        executor_.drain(); // the chunks, which may queue a cycle
        executor_.drain(); // that cycle
    }
    // What one cycle's model work took (benchmarks); `last`: run by finalize().
    using CycleStats = StreamingCycleStats;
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
    void handleChunk(std::vector<float> chunk);
    // isLast: the cycle run by finalize(), which also recognises the tail when it commits.
    void runCycle(bool isLast);
    // Whether the running cycle gives way to finalize(): it is not the last and leaves audio out.
    bool cycleStopped(bool isLast, bool commit) const;

    ASREngine& engine_;
    const std::string language_;
    const std::vector<std::string> hotwords_;
    const std::optional<std::string> sceneContext_;
    const int maxTokens_;
    const int intervalSamples_;

    // Executor-only state.
    std::unique_ptr<StreamingRecognition> recognition_;
    size_t samplesAtLastTranscription_ = 0;
    size_t coveredSamples_ = 0; // buffer length the latest cycle recognised in full; 0 when none did
    size_t cycleSamples_ = 0;   // samples since start of the running cycle
    bool cyclePending_ = false;
    bool isStreaming_ = false;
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
    std::chrono::steady_clock::time_point finalizeCalled_;
    SerialExecutor executor_{"talvora.stream"};
};

} // namespace talvora
