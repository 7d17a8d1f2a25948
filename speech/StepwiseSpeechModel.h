#pragma once
// The step-wise operations of the speech model that the live preview drives: log-mel features,
// encoding one window of mel frames, the prompt around N audio tokens, token embedding, a
// context per use whose key/value cache can be trimmed, one forward pass to the greedy choices
// after its last positions (a prompt and a draft of generated tokens in one batch), one generation
// step, and text decoding. The CPU engine implements it; tests may script it.
//
// The model is what was loaded; everything a use changes lives in its StepwiseContext, so uses
// with contexts of their own never touch each other's state.

#include "asr/Engine.h"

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

// The working state of one use: what the decoder was fed (its key/value cache), the model's
// working memory, and the flag that stops the use. One thread at a time uses a context.
class StepwiseContext {
public:
    virtual ~StepwiseContext() = default;
    // Positions the decoder was fed.
    virtual int length() const = 0;
    // Drops the last n positions.
    virtual void trim(int n) = 0;
};

class StepwiseSpeechModel {
public:
    virtual ~StepwiseSpeechModel() = default;

    virtual asr::LogMel logMel(const std::vector<float>& samples) = 0;
    // A new use with nothing fed. Once `stop` is set, the context's encodings and batched passes
    // may end early with an exception; the flag must outlive the context.
    virtual std::unique_ptr<StepwiseContext> makeContext(const std::atomic<bool>* stop = nullptr) = 0;
    virtual AudioFeatures encodeWindow(StepwiseContext& context, const asr::LogMel& mel, int firstFrame,
                                       int frameCount) = 0;
    virtual asr::PromptLayout buildPrompt(int audioTokens, const std::string& languageField) = 0;
    virtual int hiddenSize() const = 0;
    // ids.size() rows of hiddenSize().
    virtual std::vector<float> embed(const std::vector<int32_t>& ids) = 0;
    // Feeds `positions` rows of embeddings after what the context holds; returns the arg-max of
    // the logits (lowest id among equals) after each of the last `count` rows. A pass that the
    // context's stop flag ends early leaves the context holding what it held before.
    virtual std::vector<int32_t> forwardGreedy(StepwiseContext& context, const float* embeddings, int positions,
                                               int count) = 0;
    // Feeds one token id; returns the arg-max of the logits that follow (lowest id among equals).
    virtual int32_t nextToken(StepwiseContext& context, int32_t id) = 0;
    // Decoded text of generated ids (special tokens skipped).
    virtual std::string decodeText(const std::vector<int32_t>& ids) = 0;
};

} // namespace talvora
