#pragma once
// The numbers of a Qwen3-ASR model folder's config.json, nested ("thinker_config") or flat.
#include <cstdint>
#include <string>
#include <vector>

namespace talvora::asr {

// The longest attention window the engine takes, in mel frames (8 s): the live preview encodes
// windows of this length on their own, so a model's window must divide it.
inline constexpr int kMaxAttentionWindowFrames = 800;
// The most token ids a model folder may use (embedding rows, vocabulary, added tokens).
inline constexpr int kMaxVocabulary = 1 << 20;

struct AudioEncoderConfig {
    int numMelBins = 128;
    int dModel = 896;
    int layers = 18;
    int heads = 14;
    int ffnDim = 3584;
    int outputDim = 1024;
    int convChannels = 480;
    int nWindow = 50;       // chunks are 2 * nWindow frames
    int nWindowInfer = 800; // attention windows, in frames
};

struct TextDecoderConfig {
    int hidden = 1024;
    int layers = 28;
    int heads = 16;
    int kvHeads = 8;
    int headDim = 128;
    int intermediate = 3072;
    int vocab = 151936;
    float rmsEps = 1e-6f;
    double ropeTheta = 1000000.0;
    bool tieWordEmbeddings = true;
};

struct ModelConfig {
    AudioEncoderConfig audio;
    TextDecoderConfig text;
    int32_t audioTokenId = 151676;
    int32_t audioStartTokenId = 151669;
    int32_t audioEndTokenId = 151670;
    std::vector<int32_t> stopTokenIds{151645, 151643};
    std::vector<std::string> supportedLanguages;

    // Throws AsrError (invalid) naming the field: a count that is not an integer in range, a norm
    // epsilon or rope theta that is not a positive finite number, a window the engine cannot
    // encode, a token id outside the vocabulary.
    static ModelConfig fromJsonText(const std::string& text, const std::string& nameForErrors = "config.json");
    static ModelConfig fromFile(const std::string& path);
};

} // namespace talvora::asr
