#pragma once
// AudioInputBackend over libpulse with a threaded main loop. The connection is made on first use
// and made again after the server went away. The server address is the one given, else comes from
// the usual places (PULSE_SERVER, client.conf, the user's runtime folder); a server is never spawned.

#include "platform/AudioInputBackend.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>

struct pa_threaded_mainloop;
struct pa_context;

namespace talvora {

class SerialExecutor;

class PulseAudioBackend : public AudioInputBackend {
public:
    explicit PulseAudioBackend(std::string server = {});
    ~PulseAudioBackend() override;
    PulseAudioBackend(const PulseAudioBackend&) = delete;
    PulseAudioBackend& operator=(const PulseAudioBackend&) = delete;

    std::optional<std::vector<AudioSourceInfo>> listSources() override;
    std::optional<AudioStreamFormat> sourceFormat(std::optional<std::uint32_t> index, std::string& error) override;
    std::unique_ptr<AudioInputStream> openStream(std::optional<std::uint32_t> index, BlockHandler onBlock,
                                                 std::string& error, int& errorCode) override;
    std::unique_ptr<AudioInputStream> openWatchedStream(std::optional<std::uint32_t> index, BlockHandler onBlock,
                                                        StreamEndHandler onEnd, std::string& error,
                                                        int& errorCode) override;
    int addDeviceListListener(std::function<void()> fn) override;
    void removeDeviceListListener(int token) override;
    int deviceListListenerCount() const override;

    // Seconds to wait for the server to answer a connection or a stream start.
    static constexpr double connectTimeoutSeconds = 3.0;

private:
    class Stream;
    struct SourceQuery;

    // With the main-loop lock held: a ready context, connecting when needed.
    bool ensureConnectedLocked(std::string& error);
    void dropContextLocked();
    bool querySourceLocked(std::optional<std::uint32_t> index, AudioSourceInfo& out, std::string& error);
    void notifyDeviceListChanged();

    std::string server_;
    pa_threaded_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;
    std::unique_ptr<SerialExecutor> events_;
    mutable std::mutex listenersMutex_;
    std::map<int, std::function<void()>> listeners_;
    int nextToken_ = 1;
};

// The process's connection to the sound server (made on first use).
AudioInputBackend& defaultAudioInputBackend();

} // namespace talvora
