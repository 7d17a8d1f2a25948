#pragma once
// What the speech engine needs of a loaded speech model: recognise one window of samples with a
// token limit, greedy decoding and the free-text language field. The streaming preview drives the
// model step by step and reaches the full model through stepwise().

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace talvora {

class StepwiseSpeechModel;

// One recognition: the text as the model gave it, the language it reports, and its cost.
struct ASRResult {
    std::string text;
    std::optional<std::string> language;
    int promptTokens = 0;
    int generationTokens = 0;
    double totalTime = 0;
    double peakMemoryGB = 0;
    // The repository of the model that gave the text (set by ASREngine::transcribe).
    std::string modelRepoId;
};

// Whom a recognition serves: a hold's user waits for it; background listening's segments are
// recognised on what the machine has to spare, so a hold beside one runs as fast as alone.
enum class RecognitionPriority { hold, background };

class RecognitionModel {
public:
    virtual ~RecognitionModel() = default;
    virtual ASRResult recognize(const std::vector<float>& samples, int maxTokens, const std::string& languageField) = 0;
    // The same recognition, yielding the cores to the hold's work that runs beside it.
    virtual ASRResult recognizeInBackground(const std::vector<float>& samples, int maxTokens,
                                            const std::string& languageField) {
        return recognize(samples, maxTokens, languageField);
    }
    // The model for step-wise use; null for models that only recognise whole windows.
    virtual StepwiseSpeechModel* stepwise() { return nullptr; }
};

// Loads a model by repository id from the local model cache (never from the network).
using RecognitionModelLoader = std::function<std::shared_ptr<RecognitionModel>(const std::string& repoId)>;
// Loads the model in the given folder, whatever the cache says of it.
using RecognitionFolderLoader = std::function<std::shared_ptr<RecognitionModel>(const std::filesystem::path& folder)>;

} // namespace talvora
