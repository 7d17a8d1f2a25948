#pragma once
// Tells background listening how likely a chunk of microphone audio is to hold speech, with our
// own Silero VAD forward pass (vad/). One detector lives for the whole run: setup() loads the
// weights from the resources, process() gives one probability per capture chunk while carrying
// the stream state from chunk to chunk, reset() starts a new stream. Everything runs on the
// detector's own executor, one call at a time, in the order the calls arrive.

#include "base/SerialExecutor.h"
#include "vad/SileroVad.h"

#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <vector>

namespace talvora {

class VoiceActivityDetector {
public:
    // Looks for the weights in defaultResourceFolders().
    VoiceActivityDetector();
    // Looks for the weights in the given resource folders, first match wins (tests).
    explicit VoiceActivityDetector(std::vector<std::filesystem::path> resourceFolders);
    ~VoiceActivityDetector();

    VoiceActivityDetector(const VoiceActivityDetector&) = delete;
    VoiceActivityDetector& operator=(const VoiceActivityDetector&) = delete;

    // Loads the network and makes a fresh stream. Fails with vad::ModelFileError when the weights
    // are missing from the resources or cannot be read; the fields then keep what they held.
    Future<void> setup();

    // The speech probability of one chunk of 16 kHz mono samples (any length), 0 when not set up
    // or when the chunk cannot be processed. See the .cpp for how windows become one value.
    std::future<float> process(std::vector<float> chunk);

    // A fresh stream (zero LSTM state and context, no samples waiting) when set up.
    std::future<void> reset();

    // Snapshots taken on the executor; must not be called from it.
    std::shared_ptr<const vad::SileroModel> manager() const;
    std::optional<vad::WindowStream> state() const;

    // The shared resource search order (base/ResourceFolders.h).
    static std::vector<std::filesystem::path> defaultResourceFolders();

private:
    void setupNow();
    float processNow(const std::vector<float>& chunk);

    std::vector<std::filesystem::path> resourceFolders_;
    std::shared_ptr<const vad::SileroModel> manager_;
    std::optional<vad::WindowStream> state_;
    // Declared last so its worker is joined before the fields go away.
    std::unique_ptr<SerialExecutor> executor_;
};

} // namespace talvora
