/*
 * Runs the CPU engine's loaded model behind both the whole-recording and the stepwise speech
 * interfaces. Every use borrows an engine recognition context from a ContextPool. A PooledContext
 * holds the loan and hands the context back from its destructor, so the context returns even when
 * recognition throws. The pool lives in a shared_ptr held by each loan as well as by the model, so
 * a context that outlives the model still has a pool to go back to. The stepwise calls unwrap a
 * StepwiseContext back into the engine's context, which works only for contexts made by
 * makeContext here.
 */
#include "speech/CpuRecognitionModel.h"

#include "asr/Engine.h"
#include "speech/ASREngine.h"
#include "speech/ModelManager.h"

#include <mutex>
#include <stdexcept>
#include <vector>

namespace talvora {

// Idle contexts, newest last, the foreground ones apart from the background one. Two foreground
// ones cover the uses that may overlap (a hold's preview beside a whole recording's recognition),
// one background one background listening's segments, which come one at a time; a context
// returned beyond these is dropped with its memory.
class CpuRecognitionModel::ContextPool {
public:
    using Context = std::unique_ptr<asr::RecognitionContext>;

    // Reuses the newest idle context of the asked kind. Only when none is idle does it build one,
    // after the lock is released, so building does not hold up other takers or returners.
    Context take(const asr::Model& model, bool background = false) {
        {
            std::lock_guard lock(mutex_);
            // The bool indexes the array: false picks the foreground list, true the background
            // one.
            std::vector<Context>& idle = idle_[background];
            if (!idle.empty()) {
                Context c = std::move(idle.back());
                idle.pop_back();
                return c;
            }
        }
        asr::ContextOptions options;
        options.background = background;
        return std::make_unique<asr::RecognitionContext>(model.makeContext(options));
    }
    void giveBack(Context c, bool background = false) {
        // These resets run before the lock is taken; they touch only this context, which no other
        // use holds now.
        c->clear();
        c->setStopFlag(nullptr); // the flag belonged to the use that ended
        c->releaseBeyondPrepared();
        std::lock_guard lock(mutex_);
        std::vector<Context>& idle = idle_[background];
        // A full list keeps what it has: c is destroyed when the call returns, which frees its
        // memory.
        if (idle.size() < (background ? kKeptBackground : kKept)) idle.push_back(std::move(c));
    }

private:
    static constexpr size_t kKept = 2, kKeptBackground = 1;
    std::mutex mutex_;
    std::vector<Context> idle_[2]; // [background]
};

namespace {

// A context on loan from the pool for as long as this lives.
class PooledContext : public StepwiseContext {
public:
    using Pool = std::shared_ptr<CpuRecognitionModel::ContextPool>;
    PooledContext(Pool pool, std::unique_ptr<asr::RecognitionContext> context, bool background = false)
        : pool_(std::move(pool)), context_(std::move(context)), background_(background) {}
    // Returns the context through pool_, which this loan keeps alive on its own.
    ~PooledContext() override { pool_->giveBack(std::move(context_), background_); }
    int length() const override { return context_->length(); }
    void trim(int n) override { context_->trim(n); }
    asr::RecognitionContext& context() { return *context_; }

private:
    Pool pool_;
    std::unique_ptr<asr::RecognitionContext> context_;
    bool background_;
};

// This is a static_cast with no check, so the argument must be a PooledContext, that is, one made
// by makeContext.
asr::RecognitionContext& unwrap(StepwiseContext& context) { return static_cast<PooledContext&>(context).context(); }

} // namespace

CpuRecognitionModel::CpuRecognitionModel(std::unique_ptr<const asr::Model> model)
    : model_(std::move(model)), contexts_(std::make_shared<ContextPool>()) {}
CpuRecognitionModel::~CpuRecognitionModel() = default;

std::shared_ptr<CpuRecognitionModel> CpuRecognitionModel::loadFolder(const std::string& folder) {
    return std::make_shared<CpuRecognitionModel>(asr::Model::load(folder));
}

ASRResult CpuRecognitionModel::recognize(const std::vector<float>& samples, int maxTokens,
                                         const std::string& languageField) {
    return recognizeIn(false, samples, maxTokens, languageField);
}

ASRResult CpuRecognitionModel::recognizeInBackground(const std::vector<float>& samples, int maxTokens,
                                                     const std::string& languageField) {
    return recognizeIn(true, samples, maxTokens, languageField);
}

ASRResult CpuRecognitionModel::recognizeIn(bool background, const std::vector<float>& samples, int maxTokens,
                                           const std::string& languageField) {
    asr::RecognizeOptions options;
    options.maxTokens = maxTokens;
    options.temperature = 0.0f;
    options.languageField = languageField;
    // The context goes back to the pool when use leaves scope, whether recognize returns or
    // throws.
    PooledContext use(contexts_, contexts_->take(*model_, background), background);
    asr::RecognitionResult r = model_->recognize(use.context(), samples.data(), samples.size(), options);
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

// Stepwise contexts always come from the foreground list. The stop flag stays set on the context
// until giveBack clears it.
std::unique_ptr<StepwiseContext> CpuRecognitionModel::makeContext(const std::atomic<bool>* stop) {
    auto context = std::make_unique<PooledContext>(contexts_, contexts_->take(*model_));
    context->context().setStopFlag(stop);
    return context;
}

AudioFeatures CpuRecognitionModel::encodeWindow(StepwiseContext& context, const asr::LogMel& mel, int firstFrame,
                                                int frameCount) {
    asr::AudioFeatures m = model_->encodeWindow(unwrap(context), mel, firstFrame, frameCount);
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
    // Moves the vector out of the temporary the engine returns.
    return std::move(model_->embed(ids).data);
}

std::vector<int32_t> CpuRecognitionModel::forwardGreedy(StepwiseContext& context, const float* embeddings,
                                                        int positions, int count) {
    // Copies positions × hiddenSize floats from the caller's pointer. For example, 10 positions at
    // a hidden size of 1024 read 10240 floats, so the buffer must be at least that long.
    asr::Embeddings e(positions, model_->hiddenSize());
    std::copy(embeddings, embeddings + e.data.size(), e.data.begin());
    return model_->forwardGreedyRows(unwrap(context), e, count);
}

int32_t CpuRecognitionModel::nextToken(StepwiseContext& context, int32_t id) {
    return model_->nextToken(unwrap(context), id);
}

std::string CpuRecognitionModel::decodeText(const std::vector<int32_t>& ids) {
    return model_->decodeText(ids);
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
