#pragma once
// The speech model on our own CPU engine, as the speech engine and the live preview use it.

#include "speech/RecognitionModel.h"
#include "speech/StepwiseSpeechModel.h"

#include <memory>

namespace talvora {

namespace asr {
class Model;
}

class CpuRecognitionModel : public RecognitionModel, public StepwiseSpeechModel {
public:
    explicit CpuRecognitionModel(std::unique_ptr<asr::Model> model);
    ~CpuRecognitionModel() override;

    // Loads the model folder; throws the engine's error ("not found", "invalid", ...).
    static std::shared_ptr<CpuRecognitionModel> loadFolder(const std::string& folder);

    ASRResult recognize(const std::vector<float>& samples, int maxTokens, const std::string& languageField) override;
    StepwiseSpeechModel* stepwise() override { return this; }

    asr::LogMel logMel(const std::vector<float>& samples) override;
    AudioFeatures encodeWindow(const asr::LogMel& mel, int firstFrame, int frameCount,
                               const std::atomic<bool>* cancel) override;
    asr::PromptLayout buildPrompt(int audioTokens, const std::string& languageField) override;
    int hiddenSize() const override;
    std::vector<float> embed(const std::vector<int32_t>& ids) override;
    std::unique_ptr<DecoderCache> makeCache() override;
    std::vector<int32_t> forwardGreedy(const float* embeddings, int positions, DecoderCache& cache, int count,
                                       const std::atomic<bool>* cancel) override;
    int32_t nextToken(int32_t id, DecoderCache& cache) override;
    std::string decodeText(const std::vector<int32_t>& ids) override;

    asr::Model& model() { return *model_; }

private:
    std::unique_ptr<asr::Model> model_;
};

} // namespace talvora
