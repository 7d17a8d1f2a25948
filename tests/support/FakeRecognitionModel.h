#pragma once
// A speech model for tests that does what it is told: answer a whole recognition with a given
// text, fail it with a given error, report "not loaded" as the engine does while it has no model,
// or stall until released; and, once preview text is set, serve the live preview through the
// step-wise interface, where a cycle can be made to fail on command. Every setting may change
// from the test's thread while the engine or the preview runs the model on theirs.
//
//   auto model = std::make_shared<FakeRecognitionModel>("hello world");
//   model->stall();                 // the next recognitions wait ...
//   model->stalledRecognitions();   // ... how many have begun
//   model->release();               // ... and they go on
//   model->reportNotLoaded(true);   // recognitions throw ASRError(modelNotLoaded)
//   model->failWith("disk on fire");// recognitions throw std::runtime_error
//   model->answerFromAudio(f);      // whole recognitions answer f(samples)
//   model->setPreviewText("hel");   // preview cycles give "hel"
//   model->failPreviewCycles(2);    // the next two preview cycles throw
//   model->fields();                // the language fields it was given, in order

#include "speech/ASREngine.h"
#include "speech/RecognitionModel.h"
#include "speech/StepwiseSpeechModel.h"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace talvora::test {

class FakeRecognitionModel : public RecognitionModel, public StepwiseSpeechModel {
public:
    explicit FakeRecognitionModel(std::string text = "hello world") : text_(std::move(text)) {}

    // ---- Whole recognitions -------------------------------------------------------------------
    void succeedWith(std::string text) {
        std::lock_guard lock(mutex_);
        text_ = std::move(text);
        error_.reset();
        notLoaded_ = false;
    }
    // Whole recognitions answer what the function makes of the samples (none: the set text).
    void answerFromAudio(std::function<std::string(const std::vector<float>&)> f) {
        std::lock_guard lock(mutex_);
        fromAudio_ = std::move(f);
    }
    void failWith(std::string error) {
        std::lock_guard lock(mutex_);
        error_ = std::move(error);
    }
    void reportNotLoaded(bool on) {
        std::lock_guard lock(mutex_);
        notLoaded_ = on;
    }
    void stall() {
        std::lock_guard lock(mutex_);
        stalled_ = true;
    }
    void release() {
        std::lock_guard lock(mutex_);
        stalled_ = false;
        cv_.notify_all();
    }
    // Recognitions waiting in stall() now (poll it while the event loop turns).
    int stalledRecognitions() const {
        std::lock_guard lock(mutex_);
        return stalled_ ? waiting_ : 0;
    }
    int recognitions() const {
        std::lock_guard lock(mutex_);
        return recognitions_;
    }
    // Of them, those asked for at background priority.
    int backgroundRecognitions() const {
        std::lock_guard lock(mutex_);
        return backgroundRecognitions_;
    }
    size_t lastSampleCount() const {
        std::lock_guard lock(mutex_);
        return lastSamples_;
    }
    // Every language field, of whole recognitions and of preview prompts, in the order given.
    struct Field {
        bool preview;
        std::string text;
    };
    std::vector<Field> fields() const {
        std::lock_guard lock(mutex_);
        return fields_;
    }

    ASRResult recognize(const std::vector<float>& samples, int, const std::string& field) override {
        std::unique_lock lock(mutex_);
        fields_.push_back({false, field});
        ++waiting_;
        cv_.wait(lock, [&] { return !stalled_; });
        --waiting_;
        ++recognitions_;
        lastSamples_ = samples.size();
        if (notLoaded_) throw ASRError(ASRError::Kind::modelNotLoaded);
        if (error_) throw std::runtime_error(*error_);
        ASRResult r;
        r.text = fromAudio_ ? fromAudio_(samples) : text_;
        return r;
    }

    ASRResult recognizeInBackground(const std::vector<float>& samples, int maxTokens,
                                    const std::string& field) override {
        {
            std::lock_guard lock(mutex_);
            ++backgroundRecognitions_;
        }
        return recognize(samples, maxTokens, field);
    }

    // ---- Live preview -------------------------------------------------------------------------
    // Without preview text the model offers no step-wise use, and every preview cycle fails as it
    // does on a model that recognises only whole windows.
    void setPreviewText(std::optional<std::string> text) {
        std::lock_guard lock(mutex_);
        previewText_ = std::move(text);
    }
    void failPreviewCycles(int count) {
        std::lock_guard lock(mutex_);
        previewFailuresLeft_ = count;
    }
    int previewCycles() const {
        std::lock_guard lock(mutex_);
        return previewCycles_;
    }

    StepwiseSpeechModel* stepwise() override {
        std::lock_guard lock(mutex_);
        return previewText_ ? this : nullptr;
    }

    asr::LogMel logMel(const std::vector<float>& samples) override {
        {
            std::lock_guard lock(mutex_);
            ++previewCycles_;
            if (previewFailuresLeft_ > 0) {
                --previewFailuresLeft_;
                throw std::runtime_error("preview cycle failed on command");
            }
        }
        asr::LogMel mel;
        mel.frames = static_cast<int>(samples.size() / 160);
        mel.data.assign(static_cast<size_t>(mel.frames) * 128, 0.f);
        return mel;
    }
    std::unique_ptr<StepwiseContext> makeContext(const std::atomic<bool>*) override {
        return std::make_unique<Context>();
    }
    AudioFeatures encodeWindow(StepwiseContext&, const asr::LogMel&, int, int frameCount) override {
        AudioFeatures f;
        f.dim = hidden;
        f.tokens = std::max(1, frameCount / 8);
        f.data.assign(static_cast<size_t>(f.tokens) * hidden, 0.f);
        return f;
    }
    asr::PromptLayout buildPrompt(int audioTokens, const std::string& field) override {
        {
            std::lock_guard lock(mutex_);
            fields_.push_back({true, field});
        }
        asr::PromptLayout l;
        l.ids.assign(3, 10);
        l.audioStart = 3;
        l.audioTokens = audioTokens;
        l.ids.insert(l.ids.end(), audioTokens, 151676);
        l.ids.push_back(20);
        return l;
    }
    int hiddenSize() const override { return hidden; }
    std::vector<float> embed(const std::vector<int32_t>& ids) override {
        return std::vector<float>(ids.size() * hidden, 0.f);
    }
    // Token 0 after the prompt, then the end of the turn: the greedy choices after the last rows.
    std::vector<int32_t> forwardGreedy(StepwiseContext& context, const float*, int positions, int count) override {
        static_cast<Context&>(context).positions += positions;
        std::vector<int32_t> choices(static_cast<size_t>(std::max(count, 1)), 151645);
        choices[0] = 0;
        return choices;
    }
    int32_t nextToken(StepwiseContext& context, int32_t) override {
        static_cast<Context&>(context).positions += 1;
        return 151645; // then the end of the turn
    }
    std::string decodeText(const std::vector<int32_t>& ids) override {
        std::lock_guard lock(mutex_);
        return ids.empty() || !previewText_ ? std::string() : *previewText_;
    }

private:
    static constexpr int hidden = 2;
    struct Context : StepwiseContext {
        int positions = 0;
        int length() const override { return positions; }
        void trim(int n) override { positions = std::max(0, positions - n); }
    };

    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::string text_;
    std::function<std::string(const std::vector<float>&)> fromAudio_;
    std::optional<std::string> error_;
    bool notLoaded_ = false;
    bool stalled_ = false;
    int waiting_ = 0;
    int recognitions_ = 0;
    int backgroundRecognitions_ = 0;
    size_t lastSamples_ = 0;
    std::vector<Field> fields_;
    std::optional<std::string> previewText_;
    int previewFailuresLeft_ = 0;
    int previewCycles_ = 0;
};

} // namespace talvora::test
