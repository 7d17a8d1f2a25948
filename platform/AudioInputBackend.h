#pragma once
// The sound server as the capture manager sees it: a list of input sources, the native format of
// one, a record stream that delivers blocks of the first channel, and device-list change events.
// PulseAudioBackend speaks to a PulseAudio (or PipeWire-pulse) server; tests may use a fake.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace talvora {

struct AudioSourceInfo {
    std::uint32_t index = 0; // valid for this server run only
    std::string name;        // persistent unique name
    std::string description; // shown to people
    bool isDefault = false;  // the server's default source
    bool isMonitor = false;  // the monitor of a sink (what it plays), not a microphone
    std::uint32_t channels = 0;
    std::uint32_t sampleRate = 0;
};

struct AudioStreamFormat {
    double sampleRate = 0;
    std::uint32_t channels = 0;
};

// Why a record stream stopped on the server's side.
enum class AudioStreamEnd {
    sourceLost, // the source went away (unplugged, module unloaded); the server still answers
    serverLost, // the connection to the sound server broke (the server stopped or restarted)
};

// A running record stream; destroying it stops the stream (no block is delivered afterwards).
class AudioInputStream {
public:
    virtual ~AudioInputStream() = default;
    // Hands over at once, on the calling thread and through the stream's block handler, what the
    // stream has received but not yet delivered: the block it is still filling, shorter than a
    // whole one. Later blocks follow as before.
    virtual void deliverPending() {}
};

class AudioInputBackend {
public:
    // firstChannel holds frames samples of the stream's first channel at sampleRate. Called on the
    // backend's audio thread, one block after the other.
    using BlockHandler = std::function<void(const float* firstChannel, std::size_t frames, double sampleRate)>;

    static constexpr std::size_t blockFrames = 4096;

    virtual ~AudioInputBackend() = default;

    // The sources in the server's order; nullopt when the server cannot be reached.
    virtual std::optional<std::vector<AudioSourceInfo>> listSources() = 0;

    // Native format of the source with this index (nullopt: the server's default source). On
    // failure returns nullopt and sets error.
    virtual std::optional<AudioStreamFormat> sourceFormat(std::optional<std::uint32_t> index, std::string& error) = 0;

    // Starts recording the source in its native rate and channel count, in blocks of blockFrames.
    // On failure returns null and sets error (and errorCode when the server gave one).
    virtual std::unique_ptr<AudioInputStream> openStream(std::optional<std::uint32_t> index, BlockHandler onBlock,
                                                         std::string& error, int& errorCode) = 0;

    // Called at most once per stream, on a thread of the backend, when a started stream stops on
    // the server's side; never after the stream object is destroyed. error is the server's reason.
    using StreamEndHandler = std::function<void(AudioStreamEnd why, const std::string& error)>;

    // openStream, and onEnd tells when the stream dies. A backend that cannot tell keeps the
    // default, which never calls onEnd.
    virtual std::unique_ptr<AudioInputStream> openWatchedStream(std::optional<std::uint32_t> index,
                                                                BlockHandler onBlock, StreamEndHandler onEnd,
                                                                std::string& error, int& errorCode) {
        (void)onEnd;
        return openStream(index, std::move(onBlock), error, errorCode);
    }

    // Device-list changes (a source added, removed or changed), called on a utility thread of the
    // backend, never on the audio thread. Returns a token for removal.
    virtual int addDeviceListListener(std::function<void()> fn) = 0;
    virtual void removeDeviceListListener(int token) = 0;
    // Listeners currently registered (diagnostics and tests).
    virtual int deviceListListenerCount() const = 0;
};

} // namespace talvora
