#pragma once
// The speech model on our own CPU engine, as the speech engine and the live preview use it.
//
// The loaded model is immutable and shared by every use. Each use works in a context of its own:
// a whole-recording recognition takes one for the call, the preview keeps one for its hold. Idle
// contexts are kept for the next use, so their memory is faulted in once rather than every time;
// taking and returning one is guarded by a lock of its own, so uses may run at the same time.

#include "speech/RecognitionModel.h"
#include "speech/StepwiseSpeechModel.h"

#include <memory>

namespace talvora {

namespace asr {
class Model;
}

class CpuRecognitionModel : public RecognitionModel, public StepwiseSpeechModel {
public:
    explicit CpuRecognitionModel(std::unique_ptr<const asr::Model> model);
    ~CpuRecognitionModel() override;

    // Loads the model folder; throws the engine's error ("not found", "invalid", ...).
    static std::shared_ptr<CpuRecognitionModel> loadFolder(const std::string& folder);

    ASRResult recognize(const std::vector<float>& samples, int maxTokens, const std::string& languageField) override;
    // In a context whose threads run at the lowest priority.
    ASRResult recognizeInBackground(const std::vector<float>& samples, int maxTokens,
                                    const std::string& languageField) override;
    StepwiseSpeechModel* stepwise() override { return this; }

    asr::LogMel logMel(const std::vector<float>& samples) override;
    std::unique_ptr<StepwiseContext> makeContext(const std::atomic<bool>* stop) override;
    AudioFeatures encodeWindow(StepwiseContext& context, const asr::LogMel& mel, int firstFrame,
                               int frameCount) override;
    asr::PromptLayout buildPrompt(int audioTokens, const std::string& languageField) override;
    int hiddenSize() const override;
    std::vector<float> embed(const std::vector<int32_t>& ids) override;
    std::vector<int32_t> forwardGreedy(StepwiseContext& context, const float* embeddings, int positions,
                                       int count) override;
    int32_t nextToken(StepwiseContext& context, int32_t id) override;
    std::string decodeText(const std::vector<int32_t>& ids) override;

    const asr::Model& model() const { return *model_; }

    // The idle contexts (defined beside the model's operations).
    class ContextPool;

private:
    ASRResult recognizeIn(bool background, const std::vector<float>& samples, int maxTokens,
                          const std::string& languageField);

    std::unique_ptr<const asr::Model> model_;
    // Shared with the contexts out on loan, which may outlive this model.
    std::shared_ptr<ContextPool> contexts_;
};

} // namespace talvora
