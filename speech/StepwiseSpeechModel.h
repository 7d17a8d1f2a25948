#pragma once
// The step-wise operations of the speech model that the live preview drives: log-mel features,
// encoding one window of mel frames, the prompt around N audio tokens, token embedding, a
// key/value cache that can be trimmed, one forward pass to the greedy choices after its last
// positions (a prompt and a draft of generated tokens in one batch), one generation step, and
// text decoding. The CPU engine implements it; tests may script it.

#include "asr/Mel.h"
#include "asr/Prompt.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace talvora {

// Row-major [tokens][dim].
struct AudioFeatures {
    int tokens = 0;
    int dim = 0;
    std::vector<float> data;
};

class DecoderCache {
public:
    virtual ~DecoderCache() = default;
    virtual int length() const = 0;
    // Drops the last n positions.
    virtual void trim(int n) = 0;
};

class StepwiseSpeechModel {
public:
    virtual ~StepwiseSpeechModel() = default;

    virtual asr::LogMel logMel(const std::vector<float>& samples) = 0;
    // A set `cancel` flag may end the call early with an exception.
    virtual AudioFeatures encodeWindow(const asr::LogMel& mel, int firstFrame, int frameCount,
                                       const std::atomic<bool>* cancel = nullptr) = 0;
    virtual asr::PromptLayout buildPrompt(int audioTokens, const std::string& languageField) = 0;
    virtual int hiddenSize() const = 0;
    // ids.size() rows of hiddenSize().
    virtual std::vector<float> embed(const std::vector<int32_t>& ids) = 0;
    virtual std::unique_ptr<DecoderCache> makeCache() = 0;
    // Feeds `positions` rows of embeddings after what the cache holds; returns the arg-max of the
    // logits (lowest id among equals) after each of the last `count` rows. A set `cancel` flag
    // may end the pass early with an exception; the cache then holds what it held before.
    virtual std::vector<int32_t> forwardGreedy(const float* embeddings, int positions, DecoderCache& cache, int count,
                                               const std::atomic<bool>* cancel = nullptr) = 0;
    // Feeds one token id; returns the arg-max of the logits that follow (lowest id among equals).
    virtual int32_t nextToken(int32_t id, DecoderCache& cache) = 0;
    // Decoded text of generated ids (special tokens skipped).
    virtual std::string decodeText(const std::vector<int32_t>& ids) = 0;
};

} // namespace talvora
