#pragma once
// The numbers of a Qwen3-ASR model folder's config.json, nested ("thinker_config") or flat.
#include <cstdint>
#include <string>
#include <vector>

namespace talvora::asr {

struct AudioEncoderConfig {
    int numMelBins = 128;
    int dModel = 896;
    int layers = 18;
    int heads = 14;
    int ffnDim = 3584;
    int outputDim = 1024;
    int convChannels = 480;
    int nWindow = 50;         // chunks are 2 * nWindow frames
    int nWindowInfer = 800;   // attention windows, in frames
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

    // Throws AsrError (invalid) naming the field.
    static ModelConfig fromJsonText(const std::string& text, const std::string& nameForErrors = "config.json");
    static ModelConfig fromFile(const std::string& path);
};

}  // namespace talvora::asr
