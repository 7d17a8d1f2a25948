#pragma once
// Brings the speech engine's model in: the loads of the selected model with their retries, the
// voice-activity setup after the model, the reload after a model change, and the leases that keep
// the engine's model while a hold (or a recording of it) is on it. The latest load wins: every
// continuation of an older one finds another generation and publishes nothing.
//
// It publishes through its Host (the controller keeps the published fields for the windows) and
// runs on the main thread; a lease may be let go on any thread.

#include "base/Clock.h"
#include "base/Lifetime.h"
#include "core/ValueTypes.h"

#include <memory>
#include <optional>
#include <string>

namespace talvora {

class ASREngine;
class ModelManager;
class VoiceActivityDetector;

class EngineLoading {
public:
    // Retries after a failed attempt: before retry n the wait is 2^n seconds.
    static constexpr int maxRetries = 3;

    // The selected model: its key, and its repository when the catalogue knows the key.
    struct Selection {
        std::string key;
        std::optional<std::string> repoId;
    };

    class Host {
    public:
        virtual ~Host() = default;
        virtual Selection selectedModel() const = 0;
        virtual void publishEngineState(EngineState state) = 0;
        virtual void publishStatusMessage(const std::string& text) = 0;
        virtual void publishConnectionError(const std::optional<std::string>& error) = 0;
        virtual void publishDownloadError(const std::optional<std::string>& error) = 0;
        // reloading() changed: whether capture runs is worked out again.
        virtual void reloadingChanged() = 0;
        // The model and the voice-activity detector are in and "Ready" is published.
        virtual void engineReady() = 0;
        // The model's files cannot be loaded as they stand (a permanent failure): no retry will
        // mend that, only new files.
        virtual void modelFailedToLoad(const std::string& key, const std::string& description) = 0;
    };

    EngineLoading(Host& host, ASREngine& engine, VoiceActivityDetector& vad, ModelManager& models, Clock& clock);
    ~EngineLoading();
    EngineLoading(const EngineLoading&) = delete;
    EngineLoading& operator=(const EngineLoading&) = delete;

    // Loads the selected model with the full retry schedule; any load before it is superseded.
    void load();
    // A load in flight (and its retry wait) is superseded at once: its late completion publishes
    // nothing.
    void supersede();
    // Unloads the engine and loads the selected model, with capture paused meanwhile. While the
    // model is leased the reload waits, shown as loading, and runs once the last lease has gone.
    void reload();
    // The engine already holds the selected model (a proving load of it): finish as a load does.
    void adoptLoaded(const std::string& repoId);
    // Shutdown: nothing more loads or publishes.
    void stop();

    // Keeps the engine's model from now until the handle is gone: loads that finish meanwhile wait
    // in the engine, and a reload waits here. Taken on the main thread; the last owner may let go
    // on any thread.
    std::shared_ptr<void> lease();
    // Some lease is held (its end may still be on its way to the main thread).
    bool leased() const { return leases_ > 0; }
    // The key of the model the engine serves: the last load that finished, until a reload
    // unloads it. A lease taken now keeps this model, whatever has been selected since.
    const std::optional<std::string>& servedModel() const { return servedModel_; }
    // A reload paused capture until the new model is in.
    bool reloading() const { return reloading_; }

private:
    void runAttempt(unsigned long long generation, Selection model, int attempt);
    void failed(unsigned long long generation, const Selection& model, int attempt, const std::string& d);
    void succeeded(unsigned long long generation, const Selection& model);
    void endReloading();
    void leaseEnded();

    Host& host_;
    ASREngine& engine_;
    VoiceActivityDetector& vad_;
    ModelManager& models_;
    Clock& clock_;
    unsigned long long generation_ = 0; // the latest load request
    std::string loadingKey_;            // the model key of that request
    std::unique_ptr<Timer> retryTimer_;
    bool reloading_ = false;
    bool stopped_ = false;
    // The leases count here; the engine keeps its model through one keep while any is held.
    int leases_ = 0;
    std::shared_ptr<void> engineKeep_;
    bool reloadAfterLeases_ = false;
    std::optional<std::string> servedModel_;
    Lifetime lifetime_;
};

} // namespace talvora
