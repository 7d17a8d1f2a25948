#include "speech/CpuRecognitionModel.h"

#include "asr/Model.h"
#include "asr/Tokenizer.h"
#include "speech/ASREngine.h"
#include "speech/ModelManager.h"

#include <stdexcept>

namespace talvora {

namespace {

class CpuDecoderCache : public DecoderCache {
public:
    explicit CpuDecoderCache(asr::KVCache cache) : cache(std::move(cache)) {}
    int length() const override { return cache.length(); }
    void trim(int n) override { cache.trim(n); }
    asr::KVCache cache;
};

asr::KVCache& unwrap(DecoderCache& cache) { return static_cast<CpuDecoderCache&>(cache).cache; }

} // namespace

CpuRecognitionModel::CpuRecognitionModel(std::unique_ptr<asr::Model> model) : model_(std::move(model)) {}
CpuRecognitionModel::~CpuRecognitionModel() = default;

std::shared_ptr<CpuRecognitionModel> CpuRecognitionModel::loadFolder(const std::string& folder) {
    return std::make_shared<CpuRecognitionModel>(asr::Model::load(folder));
}

ASRResult CpuRecognitionModel::recognize(const std::vector<float>& samples, int maxTokens,
                                         const std::string& languageField) {
    asr::RecognizeOptions options;
    options.maxTokens = maxTokens;
    options.temperature = 0.0f;
    options.languageField = languageField;
    asr::RecognitionResult r = model_->recognize(samples.data(), samples.size(), options);
    ASRResult out;
    out.text = r.text;
    out.language = r.language;
    out.promptTokens = r.promptTokens;
    out.generationTokens = r.generationTokens;
    out.totalTime = r.totalTime;
    out.peakMemoryGB = r.peakMemoryGB;
    return out;
}

asr::LogMel CpuRecognitionModel::logMel(const std::vector<float>& samples) {
    return model_->logMel(samples.data(), samples.size());
}

AudioFeatures CpuRecognitionModel::encodeWindow(const asr::LogMel& mel, int firstFrame, int frameCount,
                                                const std::atomic<bool>* cancel) {
    asr::AudioFeatures m = model_->encodeWindow(mel, firstFrame, frameCount, cancel);
    AudioFeatures f;
    f.tokens = m.rows;
    f.dim = m.cols;
    f.data = std::move(m.data);
    return f;
}

asr::PromptLayout CpuRecognitionModel::buildPrompt(int audioTokens, const std::string& languageField) {
    return model_->buildPrompt(audioTokens, languageField);
}

int CpuRecognitionModel::hiddenSize() const { return model_->hiddenSize(); }

std::vector<float> CpuRecognitionModel::embed(const std::vector<int32_t>& ids) {
    return std::move(model_->embed(ids).data);
}

std::unique_ptr<DecoderCache> CpuRecognitionModel::makeCache() {
    return std::make_unique<CpuDecoderCache>(model_->makeCache());
}

std::vector<int32_t> CpuRecognitionModel::forwardGreedy(const float* embeddings, int positions, DecoderCache& cache,
                                                        int count, const std::atomic<bool>* cancel) {
    asr::Embeddings e(positions, model_->hiddenSize());
    std::copy(embeddings, embeddings + e.data.size(), e.data.begin());
    return model_->forwardGreedyRows(e, unwrap(cache), count, cancel);
}

int32_t CpuRecognitionModel::nextToken(int32_t id, DecoderCache& cache) { return model_->nextToken(id, unwrap(cache)); }

std::string CpuRecognitionModel::decodeText(const std::vector<int32_t>& ids) {
    return model_->tokenizer().decode(ids, true);
}

RecognitionModelLoader ASREngine::defaultLoader() {
    return [](const std::string& repoId) -> std::shared_ptr<RecognitionModel> {
        ModelManager manager;
        auto folder = manager.installedModelFolder(repoId);
        // Only a complete local copy is ever used; nothing is fetched from the network here.
        if (!folder) throw std::runtime_error("Model not found in the local cache: " + repoId);
        return CpuRecognitionModel::loadFolder(folder->string());
    };
}

} // namespace talvora
