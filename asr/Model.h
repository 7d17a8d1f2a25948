#pragma once
// A loaded Qwen3-ASR model (the engine's users include asr/Engine.h, which brings this).
//
// Loading reads a local model folder only (config.json, every *.safetensors, the tokenizer
// files); nothing is ever downloaded. Weights stay memory-mapped in their stored form (bf16 or
// MLX affine-quantized codes) and are dequantized inside the kernels.
//
// A Model is what was loaded (configuration, tokenizer, weights) and nothing else: every member
// is const and may be called from several threads at once. What one use computes with (the
// key/value cache, the activation buffers, the stop flag) is a RecognitionContext, made by
// makeContext() and handed to every operation that computes; any number of contexts may run on
// one model at the same time.
//
// Two ways to use it:
//  - recognize(): whole-buffer recognition (log-mel, encoder, prompt, greedy decoding).
//  - the step-wise operations the live preview drives itself: logMel, encodeWindow,
//    buildPrompt, embed, mergeAudioFeatures, forward.
// The overloads without a context are one-off uses (a fresh context, or a fresh cache's buffers,
// for the call): a use that recurs keeps its context.
#include "asr/AsrError.h"
#include "asr/KVCache.h"
#include "asr/Matrix.h"
#include "asr/Mel.h"
#include "asr/ModelConfig.h"
#include "asr/Prompt.h"
#include "asr/RecognitionContext.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace talvora::asr {

class Tokenizer;
class LinearWeight;
class ModelWeights;
class AudioEncoder;
class TextDecoder;

using AudioFeatures = Matrix;
using Embeddings = Matrix;
using Logits = Matrix;

struct RecognizeOptions {
    int maxTokens = 512;
    float temperature = 0.0f; // only greedy decoding (0) is implemented
    // Free-text language field: first line the language ("auto", "English", "Chinese and
    // English", ...), further lines the scene context and "hotwords a, b".
    std::string languageField;
};

struct RecognitionResult {
    std::string text;                    // transcript without the "language X<asr_text>" header
    std::optional<std::string> language; // the forced language, or the one the model named
    int promptTokens = 0;
    int generationTokens = 0;      // tokens generated, a stop token included
    double totalTime = 0;          // seconds
    double peakMemoryGB = 0;       // resident peak of the process
    std::vector<int32_t> tokenIds; // generated ids, ending with the stop id when one ended decoding
    bool stoppedByStopToken = false;
    // Time split, seconds.
    double melTime = 0, encoderTime = 0, promptTime = 0, decodeTime = 0;
};

class Model {
public:
    // Loads the model in `folder`. Errors: AsrError notFound (folder, config.json, no
    // *.safetensors, a tensor the model needs), invalid (malformed JSON / safetensors, a config
    // value out of range, a token id beyond the vocabulary, a tensor shape other than the
    // config's, NaN or infinity in a norm, bias or scale), unsupported (an unknown dtype or bit
    // width).
    static std::unique_ptr<Model> load(const std::string& folder);
    ~Model();
    // Every weight page is brought into this process in the background once the model has loaded;
    // a recognition that starts before that is done faults in what it reads itself. Blocks until
    // it is done (returns at once when it is), for a measurement of a use apart from the load.
    void waitUntilWeightsResident() const;
    Model(const Model&) = delete;
    Model& operator=(const Model&) = delete;

    const ModelConfig& config() const { return config_; }
    const Tokenizer& tokenizer() const { return *tokenizer_; }
    // The text of generated ids, special tokens left out.
    std::string decodeText(const std::vector<int32_t>& ids) const;
    const std::string& folder() const { return folder_; }
    int32_t audioTokenId() const { return config_.audioTokenId; }
    int numMelBins() const { return config_.audio.numMelBins; }
    int hiddenSize() const { return config_.text.hidden; }
    int vocabSize() const { return config_.text.vocab; }
    bool isStopToken(int32_t id) const;

    // The working state of a new use: an empty cache, no stop flag.
    // Its buffers (and its threads') are sized at once for a recording of
    // options.preparedSeconds, so its first use runs as fast as the next.
    RecognitionContext makeContext(RecognitionContext::Options options = {}) const;

    // Whole-buffer recognition of 16 kHz mono samples in `context` (its cache is cleared first);
    // greedy. Never fails on odd audio (an empty buffer gives an empty result). Damaged weights
    // that compute NaN or infinity fail it with AsrError runtime, as they fail encodeWindow and
    // forward.
    RecognitionResult recognize(RecognitionContext& context, const float* samples, size_t count,
                                const RecognizeOptions& options) const;
    RecognitionResult recognize(const float* samples, size_t count, const RecognizeOptions& options) const;

    // --- step-wise operations ---

    LogMel logMel(const float* samples, size_t count) const { return computeLogMel(samples, count); }

    // Audio tokens for `frames` mel frames: 13 per full 100-frame chunk, ceil(rest / 8) for the rest.
    static int audioTokenCount(int frames);

    // Encodes frames [firstFrame, firstFrame + frameCount) of `mel` in one encoder call: the frames
    // are cut into 100-frame chunks (a shorter last chunk zero-padded to 100 when the call also
    // holds a full chunk), attention runs inside groups of 8 chunks (800 frames, 104 tokens).
    // A window of at most 800 frames is one attention window. Result: tokens x hidden.
    // The context's stop flag, once set, ends the call at the next encoder layer with AsrError
    // runtime.
    AudioFeatures encodeWindow(RecognitionContext& context, const LogMel& mel, int firstFrame, int frameCount) const;
    AudioFeatures encodeWindow(const LogMel& mel, int firstFrame, int frameCount) const;
    // The whole log-mel in one call.
    AudioFeatures encode(const LogMel& mel) const { return encodeWindow(mel, 0, mel.frames); }

    // Prompt token ids for `audioTokens` placeholders and the free-text language field.
    PromptLayout buildPrompt(int audioTokens, const std::string& languageField) const;

    // Token embeddings (ids.size() x hidden).
    Embeddings embed(const std::vector<int32_t>& ids) const;
    // Replaces, in order, the rows of `embeddings` whose id is the audio placeholder with the rows
    // of `audio`. Throws AsrError invalid when the counts differ.
    void mergeAudioFeatures(Embeddings& embeddings, const std::vector<int32_t>& ids, const AudioFeatures& audio) const;

    // An empty key/value cache for this model (the one-off overloads below take it).
    KVCache makeCache() const;

    // One forward pass over new positions (their embeddings), appended to the context's cache at
    // positions cache().length() onward. Returns the logits of the last position (1 x vocab), or
    // of every new position when allPositions is set.
    Logits forward(RecognitionContext& context, const Embeddings& embeddings, bool allPositions = false) const;
    // The same pass; returns the greedy choice (arg-max, the lowest id among equals) after each of
    // the last `count` new positions, which checks a draft of generated tokens in one batch. The
    // context's stop flag, once set, ends the pass at the next layer with AsrError runtime, the
    // cache unchanged.
    std::vector<int32_t> forwardGreedyRows(RecognitionContext& context, const Embeddings& embeddings,
                                           int count) const;
    // Same for token ids (embedded first).
    Logits forwardTokens(RecognitionContext& context, const std::vector<int32_t>& ids,
                         bool allPositions = false) const;
    // Feeds one token id and returns the arg-max of the next logits (the lowest id among equals);
    // the output layer and the arg-max run fused, so no vocabulary of logits is kept.
    int32_t nextToken(RecognitionContext& context, int32_t id) const;

    // One-off passes on a bare cache (fresh buffers for the call).
    Logits forward(const Embeddings& embeddings, KVCache& cache, bool allPositions = false) const;
    std::vector<int32_t> forwardGreedyRows(const Embeddings& embeddings, KVCache& cache, int count) const;
    Logits forwardTokens(const std::vector<int32_t>& ids, KVCache& cache, bool allPositions = false) const;
    int32_t nextToken(int32_t id, KVCache& cache) const;

    // Bytes of stored weights one generated token reads (decoder layers and output layer).
    // One weight of each shape of the encoder's and the prompt pass's many-input products, by
    // name ("encoder fc1", "prompt pass q_proj"), for the kernel each one chose.
    std::vector<std::pair<std::string, const LinearWeight*>> productWeights() const;
    size_t decodeBytesPerToken() const;

private:
    Model();
    // A context for one call: nothing sized ahead.
    RecognitionContext oneOffContext() const;
    // encodeWindow into `out`, in the memory it has when that is enough. `keepChunks`: the
    // context keeps the convolved chunks for a later call on a longer recording (AudioEncoder).
    void encodeWindowInto(RecognitionContext& context, const LogMel& mel, int firstFrame, int frameCount,
                          AudioFeatures& out, bool keepChunks = false) const;
    std::string folder_;
    ModelConfig config_;
    std::unique_ptr<Tokenizer> tokenizer_;
    std::unique_ptr<ModelWeights> weights_;
    std::unique_ptr<AudioEncoder> encoder_;
    std::unique_ptr<TextDecoder> decoder_;
};

} // namespace talvora::asr
