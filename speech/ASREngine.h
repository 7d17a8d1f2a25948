#pragma once
// Owns the one on-device speech model and turns 16 kHz mono recordings into text. Its operations
// run one at a time on its own executor; loading happens on a loader thread. While a load runs, the
// model installed before it goes on serving; with none installed, a recognition asked for meanwhile
// finds the state "loading" and fails with "ASR model not loaded".
//
// A use that must stay on the installed model from its start to its end (a hold, from key down to
// its transcript) keeps it: a load that finishes meanwhile waits, and installs (and reports its
// success) once the last keep has ended.
//
// The model is shared: each use (a recognition here, a preview cycle that borrowed it) holds it for
// its whole length, so unloading during a use never frees it under that use.

#include "base/SerialExecutor.h"
#include "speech/RecognitionModel.h"

#include <atomic>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace talvora {

class ASRError : public std::runtime_error {
public:
    // loadCancelled: a load that an unload or a newer load superseded; it installed nothing.
    enum class Kind { modelNotLoaded, emptyAudio, loadCancelled };
    explicit ASRError(Kind kind);
    Kind kind() const { return kind_; }
    bool operator==(const ASRError& o) const { return kind_ == o.kind_; }

private:
    Kind kind_;
};

class ASREngine {
public:
    struct State {
        enum class Kind { unloaded, loading, ready, error } kind = Kind::unloaded;
        std::string message; // for error
        bool operator==(const State& o) const { return kind == o.kind && message == o.message; }
    };

    static constexpr size_t maxChunkSamples = 720000;    // 45 s
    static constexpr size_t chunkStrideSamples = 640000; // 40 s

    // With no loader given, models load from the local model cache (ModelManager) with our CPU
    // engine; with no folder loader, a given folder loads with our CPU engine.
    explicit ASREngine(RecognitionModelLoader loader = {}, RecognitionFolderLoader folderLoader = {});
    ~ASREngine();

    // The latest load (or unload) wins: a load that another load or an unload superseded installs
    // nothing and fails with ASRError(loadCancelled).
    Future<void> loadModel(const std::string& repoId);
    // The same for the model in the given folder (a fresh download, before it is marked complete).
    Future<void> loadModel(const std::string& repoId, const std::filesystem::path& folder);
    std::future<void> unloadModel();
    // The result names the repository of the model it ran on.
    // A hold's runs on the engine's executor, in turn with loads and the other holds'. A background
    // one (background listening's segments) runs on a thread of its own beside them, on the model
    // installed when it was asked for (kept for its run, so no load installs another meanwhile),
    // and computes at the lowest priority, so a hold's recognition or preview beside it keeps the
    // cores.
    Future<ASRResult> transcribe(std::vector<float> audio, std::string language, std::vector<std::string> hotwords,
                                 std::optional<std::string> sceneContext, int maxTokens,
                                 RecognitionPriority priority = RecognitionPriority::hold);
    // Tests readiness on the engine's executor and lends the model; throws ASRError(modelNotLoaded).
    std::future<std::shared_ptr<RecognitionModel>> borrowModel();
    // Keeps the installed model in place while the handle lives: a finished load waits until the
    // last handle is gone (with no model installed, a load installs at once). Any thread; the
    // handle may outlive the engine.
    std::shared_ptr<void> keepModel();

    State state() const;
    // Loader threads not yet joined (tests): finished ones are joined as their result is handled.
    size_t loaderThreadCount() const;

    // The loader the application uses: resolve the id in the local model cache and load it there.
    static RecognitionModelLoader defaultLoader();

private:
    // Recognises on `model` (not touching model_: a background run is off the executor).
    ASRResult transcribeNow(const std::shared_ptr<RecognitionModel>& model, const std::vector<float>& audio,
                            const std::string& language, const std::vector<std::string>& hotwords,
                            const std::optional<std::string>& sceneContext, int maxTokens,
                            RecognitionPriority priority);
    ASRResult transcribeSingle(const std::shared_ptr<RecognitionModel>& model, std::vector<float> audio,
                               const std::string& language,
                               const std::vector<std::string>& hotwords, const std::optional<std::string>& sceneContext,
                               int maxTokens, RecognitionPriority priority);
    void setState(State s);
    Future<void> startLoad(const std::string& repoId, std::function<std::shared_ptr<RecognitionModel>()> load);
    void finishLoad(const std::string& repoId, unsigned long long generation, std::shared_ptr<RecognitionModel> model,
                    std::exception_ptr failure, const std::shared_ptr<Promise<void>>& promise);
    void install(const std::string& repoId, std::shared_ptr<RecognitionModel> model,
                 const std::shared_ptr<Promise<void>>& promise);
    // Executor only: the load that waits for the keeps to end is superseded.
    void cancelWaitingLoad();
    // Executor only: the loads still running that the latest generation superseded fail as
    // cancelled now; their threads run on and what they load is thrown away.
    void cancelSupersededLoads();
    // Executor only: the last keep has ended.
    void installWaitingLoad();

    // A finished load waiting for the keeps to end (executor only).
    struct WaitingLoad {
        unsigned long long generation = 0;
        std::string repoId;
        std::shared_ptr<RecognitionModel> model;
        std::shared_ptr<Promise<void>> promise;
    };
    // The keeps' count, shared with the handles so that a handle outliving the engine is harmless.
    struct Keeps {
        std::mutex mutex;
        int count = 0;
        ASREngine* engine = nullptr; // null once the engine is being destroyed
    };

    RecognitionModelLoader loader_;
    RecognitionFolderLoader folderLoader_;
    mutable std::mutex stateMutex_;
    State state_;
    std::shared_ptr<RecognitionModel> model_;           // touched on the executor only
    std::string modelRepo_;                             // model_'s repository, executor only
    unsigned long long loadGeneration_ = 0;             // executor only
    std::map<unsigned long long, std::thread> loaders_; // by load generation
    // The promises of the loads still running whose callers have not heard yet (executor only).
    std::map<unsigned long long, std::shared_ptr<Promise<void>>> unanswered_;
    std::optional<WaitingLoad> waitingLoad_;            // executor only
    std::shared_ptr<Keeps> keeps_ = std::make_shared<Keeps>();
    mutable std::mutex loadersMutex_;
    SerialExecutor executor_{"talvora.asr"};
    // Background segments' recognitions, one at a time; after executor_, so it ends first.
    SerialExecutor backgroundRuns_{"talvora.asr.bg"};
};

} // namespace talvora
