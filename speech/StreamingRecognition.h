#pragma once
// The recognition of one hold's stream, cycle after cycle, on a step-wise model: the audio since
// the last commit, the encoded windows, the use's context (whose key/value cache keeps the prompt
// and the windows' audio between cycles), the prompt's suffix, the draft, and the texts committed
// and previewed. Its owner decides when a cycle runs and on which thread; one thread at a time
// uses it. Plain C++.
//
// Complete 8 s windows of mel frames are encoded once and kept for as long as their frames stay
// the same; a cycle feeds only the new windows, the tail, the prompt's suffix and a draft: the
// tokens the latest decoding kept. The draft is checked in the same batched pass (the greedy
// choice after every draft position comes out of it), the longest prefix that greedy decoding
// agrees with is kept, and only the tokens after it are generated one by one; the text is the
// greedy text all the same. Two complete windows commit their text and start afresh: the
// committing cycle recognises those windows alone, so the committed text covers exactly the audio
// that is dropped, and the tail waits for the next cycle (no word is recognised on both sides of
// the seam). The last cycle recognises everything that is left.
//
// A cycle that fails leaves the encoded windows and the cache's prompt and windows, so the next
// cycle feeds everything that is not in the cache.

#include "speech/RecognitionModel.h"
#include "speech/StepwiseSpeechModel.h"

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace talvora {

// What one cycle's model work took (benchmarks).
struct StreamingCycleStats {
    size_t samples = 0;              // since start, committed ones included
    bool last = false;               // the last cycle of the stream
    double encodeSeconds = 0;        // log-mel, new windows and tail
    double passSeconds = 0;          // the batched pass over new audio, suffix and draft
    double stepSeconds = 0;          // tokens generated one by one
    int windowsEncoded = 0;          // complete windows encoded in this cycle
    int draftTokens = 0;             // checked in the batched pass
    int acceptedTokens = 0;          // of those, the prefix greedy decoding agreed with
    int steppedTokens = 0;           // decoding steps after the pass
    double startedAfterFinalize = 0; // the last cycle: from the end of the hold to its start
};

class StreamingRecognition {
public:
    static constexpr int nWindowInfer = 800;
    static constexpr int samplesPerWindow = nWindowInfer * 160;

    // `stop`, once set, ends a cycle's encodings and batched pass early; it must outlive this.
    StreamingRecognition(std::string language, std::vector<std::string> hotwords,
                         std::optional<std::string> sceneContext, int maxTokens, const std::atomic<bool>* stop);
    ~StreamingRecognition();
    StreamingRecognition(const StreamingRecognition&) = delete;
    StreamingRecognition& operator=(const StreamingRecognition&) = delete;

    // The next chunk of the stream.
    void append(const std::vector<float>& chunk);
    // The samples since the last commit, every sample since the start, and those commits dropped.
    const std::vector<float>& buffer() const { return audioBuffer_; }
    const std::vector<float>& recording() const { return recording_; }
    size_t droppedSamples() const { return droppedSamples_; }

    // Asked by a cycle between its steps.
    struct Control {
        std::function<bool(bool commit)> shouldStop; // true ends the cycle with Stopped
        std::function<void()> commits;               // the cycle will commit (its windows are encoded)
    };
    // A cycle its control stopped: it publishes nothing and leaves what it decoded as the draft.
    struct Stopped : std::runtime_error {
        Stopped() : std::runtime_error("preview cycle stopped") {}
    };

    struct CycleText {
        std::string text; // of the audio since the last commit
        bool commit = false;
    };
    // The model work of one cycle over `audio` (the buffer as the cycle began) on `model`, which
    // `lent` owns. isLast: the stream's last cycle, which also recognises the tail when it
    // commits. A model other than the one before starts the uncommitted work afresh.
    CycleText work(const std::shared_ptr<RecognitionModel>& lent, StepwiseSpeechModel& model,
                   const std::vector<float>& audio, bool isLast, StreamingCycleStats& stats, const Control& control);

    struct CycleEnd {
        std::optional<std::string> preview; // the full text, when it is new and not empty
        size_t committedSamples = 0;        // a commit: samples since start its text covers
        size_t droppedSamples = 0;          // a commit: samples it dropped from the buffer
    };
    // Publishes a finished cycle's text and makes its commit.
    CycleEnd finish(const CycleText& cycle);

    // The text so far: the latest preview, or the committed text when there is none since.
    std::string text() const { return previousText_.empty() ? committedText_ : previousText_; }
    // The stream has ended: the windows, the cache (its context goes back to the model) and the
    // draft are dropped; the texts and the recording stay.
    void endUse();

private:
    // A complete window's encoder output and the mel frames it was encoded from.
    struct EncodedWindow {
        AudioFeatures features;
        std::vector<float> mel; // [bins][nWindowInfer]
    };
    // Feeds what the cache lacks (the whole prompt when it holds none) and the draft in one pass,
    // then decodes greedily from the first token the draft got wrong.
    std::string decode(StepwiseSpeechModel& model, const std::optional<AudioFeatures>& tail, bool commit,
                       StreamingCycleStats& stats, const Control& control);
    int cacheBase() const; // prompt prefix and the cached windows' audio tokens
    void dropWork();       // windows, cache contents, suffix and draft

    const std::string language_;
    const std::vector<std::string> hotwords_;
    const std::optional<std::string> sceneContext_;
    const int maxTokens_;
    const std::atomic<bool>* const stop_;
    bool headerExpected_ = true;

    std::vector<float> audioBuffer_;
    std::vector<float> recording_;
    size_t droppedSamples_ = 0;
    std::vector<EncodedWindow> encodedWindows_;
    // The context of the model that `contextOwner_` names. When promptCached_, its cache holds the
    // prompt's prefix, then the audio tokens of the first cachedWindows_ entries of
    // encodedWindows_; whatever follows (tail, suffix, generated tokens) is fed again by every
    // cycle.
    std::unique_ptr<StepwiseContext> context_;
    std::weak_ptr<RecognitionModel> contextOwner_;
    bool promptCached_ = false;
    int prefixTokenCount_ = 0;
    int cachedWindows_ = 0;
    std::vector<float> suffixEmbeds_;
    std::vector<int32_t> draft_; // the tokens the latest decoding kept
    std::string committedText_;
    std::string previousText_;
};

} // namespace talvora
