#include "asr/Model.h"

#include "asr/AudioEncoder.h"
#include "asr/ContextState.h"
#include "asr/Safetensors.h"
#include "asr/TensorLayout.h"
#include "asr/TextDecoder.h"
#include "asr/ThreadPool.h"
#include "asr/Tokenizer.h"

#include <cblas.h>

#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace talvora::asr {

namespace fs = std::filesystem;

// Everything mapped from the folder's weight files; views into it live as long as the model.
//
// A freshly mapped file costs more than a page fault on the first touch of every page: on a
// virtual machine the first read of each 4 KiB page in a process also costs an exit to the
// hypervisor, even when the page tables are already populated (about half a second of CPU time
// for a 1 GB model, paid again by every process). A few background threads therefore populate
// the page tables and then read one byte of every page once the model is loaded, in steps in
// tensor name order (the audio tower first, the decoder's layers next), at the lowest priority:
// this work only pays when it runs ahead of the first recognition, on cores nothing else wants.
// Not during the load: those first touches slow down every other fault and first touch on the
// machine, and the load's own (the tokenizer's tables, the vectors it copies) with them, 30-50 ms
// of a 0.6B model's load.
class ModelWeights {
public:
    SafetensorsArchive archive;

    void startPrefault() {
        const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        // Small steps: each populate holds the address-space lock, which the recognition's
        // allocations wait for.
        constexpr size_t kStep = size_t{2} << 20;
        for (const auto& [name, view] : archive.tensors()) {
            const uintptr_t begin = reinterpret_cast<uintptr_t>(view.data) & ~(page - 1);
            const uintptr_t end = reinterpret_cast<uintptr_t>(view.data) + view.bytes;
            for (uintptr_t at = begin; at < end; at += kStep)
                steps_.push_back({at, std::min<uintptr_t>(kStep, end - at)});
        }
        const unsigned threads = std::clamp(std::thread::hardware_concurrency() / 2, 1u, 4u);
        for (unsigned i = 0; i < threads; ++i) prefault_.emplace_back([this, page] { prefaultSteps(page); });
    }
    ~ModelWeights() {
        stop_ = true;
        for (auto& t : prefault_) t.join();
    }
    // Returns once every prefault thread has run out of steps.
    void waitForPrefault() {
        std::unique_lock<std::mutex> lock(doneMutex_);
        doneChanged_.wait(lock, [&] { return finished_ == prefault_.size(); });
    }

private:
    struct Step {
        uintptr_t at;
        size_t len;
    };

    void prefaultSteps(size_t page) {
        // Below every other thread of the process: a recognition that starts before this is
        // done keeps its cores, and faults in what it reads itself.
        setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), 19);
        unsigned sum = 0;
        for (size_t i = next_++; i < steps_.size() && !stop_.load(std::memory_order_relaxed); i = next_++) {
            const Step& s = steps_[i];
            // Older kernels lack the populate call: the reads below fault the pages in.
            madvise(reinterpret_cast<void*>(s.at), s.len, kPopulateRead);
            for (uintptr_t p = s.at; p < s.at + s.len; p += page) sum += *reinterpret_cast<const volatile uint8_t*>(p);
        }
        sink_ += sum;
        {
            std::lock_guard<std::mutex> lock(doneMutex_);
            ++finished_;
        }
        doneChanged_.notify_all();
    }

    static constexpr int kPopulateRead = 22; // MADV_POPULATE_READ (Linux 5.14)
    std::vector<Step> steps_;
    std::vector<std::thread> prefault_;
    std::atomic<size_t> next_{0};
    std::atomic<bool> stop_{false};
    std::atomic<unsigned> sink_{0};
    std::mutex doneMutex_;
    std::condition_variable doneChanged_;
    size_t finished_ = 0; // prefault threads done
};

namespace {

// Weights too large to scan at load can still be damaged: what they compute is checked instead,
// so a broken model fails with a clear error rather than transcribing garbage.
void requireFinite(const Matrix& m, const char* what) {
    // Exponent bits all set is NaN or infinity; a branch-free loop over a row of logits costs
    // microseconds next to the pass that computed it.
    bool damaged = false;
    for (float v : m.data) {
        uint32_t bits;
        std::memcpy(&bits, &v, 4);
        damaged |= (bits & 0x7F800000u) == 0x7F800000u;
    }
    if (damaged)
        throw AsrError::runtime("the model computed non-finite " + std::string(what) + ": its weights are damaged");
}

} // namespace

void Matrix::appendRows(const Matrix& other) {
    if (other.rows == 0) return;
    if (rows == 0 && data.empty()) cols = other.cols;
    if (other.cols != cols) throw AsrError::invalid("matrix width when appending rows");
    data.insert(data.end(), other.data.begin(), other.data.end());
    rows += other.rows;
}

Model::Model() = default;
Model::~Model() = default;

std::unique_ptr<Model> Model::load(const std::string& folder) {
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) throw AsrError::notFound("model folder " + folder);
    std::unique_ptr<Model> m(new Model());
    m->folder_ = folder;
    m->config_ = ModelConfig::fromFile((fs::path(folder) / "config.json").string());
    // The tokenizer loads on a thread of its own from here on, while the weights are mapped,
    // checked and wrapped and the products' kernels timed (each on one core): loading takes the
    // longer of the two, not both. A tokenizer that fails to load is the error reported, whatever
    // else fails once the weights are mapped.
    std::future<std::unique_ptr<Tokenizer>> tokenizer =
        std::async(std::launch::async, [&folder, vocab = m->config_.text.vocab] { return Tokenizer::load(folder, vocab); });
    const auto takeTokenizer = [&] {
        try {
            m->tokenizer_ = tokenizer.get();
        } catch (const AsrError&) {
            throw;
        } catch (const std::exception& e) {
            std::string what = e.what();
            bool missing = what.find("not found") != std::string::npos ||
                           what.find("cannot open") != std::string::npos ||
                           what.find("No such file") != std::string::npos;
            if (missing) throw AsrError(AsrErrorKind::notFound, "tokenizer of " + folder + " not found: " + what);
            throw AsrError(AsrErrorKind::invalid, "invalid tokenizer in " + folder + ": " + what);
        }
    };
    // Weights that cannot be mapped are the error reported, whatever the tokenizer holds.
    m->weights_ = std::make_unique<ModelWeights>();
    try {
        m->weights_->archive = SafetensorsArchive::openFolder(folder);
    } catch (...) {
        tokenizer.wait();
        throw;
    }
    try {
        checkTensorLayout(m->weights_->archive, m->config_);
        // The engine runs its own threads; OpenBLAS works single-threaded inside each task.
        openblas_set_num_threads(1);
        m->encoder_ = std::make_unique<AudioEncoder>(m->weights_->archive, m->config_.audio);
        m->decoder_ = std::make_unique<TextDecoder>(m->weights_->archive, m->config_.text);
        // Each product's kernel is timed now, so that no recognition pays for it.
        std::vector<const LinearWeight*> products;
        for (const auto& [name, w] : m->productWeights()) products.push_back(w);
        chooseProductKernels(products);
    } catch (...) {
        takeTokenizer();
        throw;
    }
    takeTokenizer();
    m->weights_->startPrefault();
    return m;
}

void Model::waitUntilWeightsResident() const { weights_->waitForPrefault(); }

bool Model::isStopToken(int32_t id) const {
    return std::find(config_.stopTokenIds.begin(), config_.stopTokenIds.end(), id) != config_.stopTokenIds.end();
}

int Model::audioTokenCount(int frames) {
    if (frames <= 0) return 0;
    return 13 * (frames / 100) + (frames % 100 + 7) / 8;
}

RecognitionContext Model::makeContext(RecognitionContext::Options options) const {
    const TextDecoderConfig& t = config_.text;
    RecognitionContext context(t.layers, t.kvHeads, t.headDim, options);
    if (options.preparedSeconds > 0) {
        // The prompt around the audio (its turns, a language field) is a few dozen tokens; a
        // transcript about five tokens a second.
        constexpr int kPromptTokens = 48;
        const int frames = static_cast<int>(std::min(options.preparedSeconds, 600.0) * 100);
        const int generated = std::max(64, static_cast<int>(options.preparedSeconds * 5));
        ContextState& state = context.state();
        encoder_->prepare(state.encoder, frames);
        decoder_->prepare(state.decoder, context.cache(), audioTokenCount(frames) + kPromptTokens, generated);
        // The matrices one stage hands the next, written once so their pages are in.
        state.mel.data.resize(static_cast<size_t>(kMelBins) * frames);
        state.audio.reshape(audioTokenCount(frames), config_.audio.outputDim);
        state.embeddings.reshape(audioTokenCount(frames) + kPromptTokens, config_.text.hidden);
        state.keepPrepared();
    }
    return context;
}

RecognitionContext Model::oneOffContext() const {
    ContextOptions options;
    options.preparedSeconds = 0; // the call sizes what it needs
    return makeContext(options);
}

AudioFeatures Model::encodeWindow(RecognitionContext& context, const LogMel& mel, int firstFrame,
                                  int frameCount) const {
    AudioFeatures features;
    // The step-wise use encodes a growing recording piece by piece: its chunks are kept.
    encodeWindowInto(context, mel, firstFrame, frameCount, features, true);
    return features;
}

void Model::encodeWindowInto(RecognitionContext& context, const LogMel& mel, int firstFrame, int frameCount,
                             AudioFeatures& out, bool keepChunks) const {
    context.state().encoder.keepChunks = keepChunks;
    encoder_->encode(context.state().encoder, mel, firstFrame, frameCount, out, context.stopFlag());
    requireFinite(out, "audio features");
}

AudioFeatures Model::encodeWindow(const LogMel& mel, int firstFrame, int frameCount) const {
    RecognitionContext once = oneOffContext();
    AudioFeatures features = encoder_->encode(once.state().encoder, mel, firstFrame, frameCount);
    requireFinite(features, "audio features");
    return features;
}

PromptLayout Model::buildPrompt(int audioTokens, const std::string& languageField) const {
    try {
        return asr::buildPrompt(*tokenizer_, audioTokens, languageField);
    } catch (const AsrError&) {
        throw;
    } catch (const std::exception& e) {
        throw AsrError(AsrErrorKind::invalid, std::string("invalid prompt: ") + e.what());
    }
}

Embeddings Model::embed(const std::vector<int32_t>& ids) const {
    Embeddings e;
    decoder_->embed(ids, e);
    return e;
}

void Model::mergeAudioFeatures(Embeddings& embeddings, const std::vector<int32_t>& ids,
                               const AudioFeatures& audio) const {
    if (static_cast<int>(ids.size()) != embeddings.rows) throw AsrError::invalid("embeddings for the token ids");
    if (audio.rows > 0 && audio.cols != embeddings.cols) throw AsrError::invalid("audio feature width");
    int used = 0;
    for (size_t i = 0; i < ids.size(); ++i) {
        if (ids[i] != config_.audioTokenId) continue;
        if (used >= audio.rows) throw AsrError::invalid("audio features: fewer than the placeholders");
        std::copy(audio.row(used), audio.row(used) + audio.cols, embeddings.row(static_cast<int>(i)));
        ++used;
    }
    if (used != audio.rows) throw AsrError::invalid("audio features: more than the placeholders");
}

KVCache Model::makeCache() const { return decoder_->makeCache(); }

std::string Model::decodeText(const std::vector<int32_t>& ids) const { return tokenizer_->decode(ids, true); }

Logits Model::forward(RecognitionContext& context, const Embeddings& embeddings, bool allPositions) const {
    Logits logits = decoder_->forward(embeddings, context.cache(), context.state().decoder, allPositions);
    requireFinite(logits, "logits");
    return logits;
}

std::vector<int32_t> Model::forwardGreedyRows(RecognitionContext& context, const Embeddings& embeddings,
                                              int count) const {
    return decoder_->forwardGreedyRows(embeddings, context.cache(), context.state().decoder, count,
                                       context.stopFlag());
}

Logits Model::forwardTokens(RecognitionContext& context, const std::vector<int32_t>& ids, bool allPositions) const {
    return forward(context, embed(ids), allPositions);
}

int32_t Model::nextToken(RecognitionContext& context, int32_t id) const {
    return decoder_->nextToken(id, context.cache(), context.state().decoder);
}

Logits Model::forward(const Embeddings& embeddings, KVCache& cache, bool allPositions) const {
    RecognitionContext once = oneOffContext();
    Logits logits = decoder_->forward(embeddings, cache, once.state().decoder, allPositions);
    requireFinite(logits, "logits");
    return logits;
}

std::vector<int32_t> Model::forwardGreedyRows(const Embeddings& embeddings, KVCache& cache, int count) const {
    RecognitionContext once = oneOffContext();
    return decoder_->forwardGreedyRows(embeddings, cache, once.state().decoder, count);
}

Logits Model::forwardTokens(const std::vector<int32_t>& ids, KVCache& cache, bool allPositions) const {
    return forward(embed(ids), cache, allPositions);
}

int32_t Model::nextToken(int32_t id, KVCache& cache) const {
    RecognitionContext once = oneOffContext();
    return decoder_->nextToken(id, cache, once.state().decoder);
}

std::vector<std::pair<std::string, const LinearWeight*>> Model::productWeights() const {
    auto all = encoder_->productWeights();
    for (auto& [name, w] : all) name = "encoder " + name;
    for (auto& [name, w] : decoder_->productWeights()) all.emplace_back("prompt pass " + name, w);
    return all;
}

size_t Model::decodeBytesPerToken() const { return decoder_->bytesPerToken(); }

} // namespace talvora::asr
