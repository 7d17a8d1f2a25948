#pragma once
// The Silero VAD v6 network at 16 kHz, run on the CPU in plain C++.
//
// One step takes a 512-sample window (32 ms) and the stream state (LSTM h and c, and the last 64
// samples of the previous window) and gives the speech probability of that window:
//   context + window (576) -> reflect-pad 64 on the right -> magnitude STFT (4 frames x 129 bins,
//   Hann 256, hop 128) -> four kernel-3 convs with ReLU (129->128, 128->64 /2, 64->64 /2, 64->128)
//   -> LSTM cell 128 -> ReLU, 1x1 conv, sigmoid.
// Weights come straight from the ONNX export (silero_vad_16k_op15.onnx); only its initializers are read.

#include "vad/OnnxInitializers.h"

#include <array>
#include <filesystem>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace talvora::vad {

inline constexpr int sampleRate = 16000;
inline constexpr int windowSamples = 512;
inline constexpr int contextSamples = 64;
inline constexpr int stateSize = 128;

// The stream state a window needs from the windows before it. All zeros at the start of a stream.
struct StreamState {
    std::array<float, stateSize> h{};
    std::array<float, stateSize> c{};
    std::array<float, contextSamples> context{};

    bool operator==(const StreamState&) const = default;
};

// Intermediate values of one step, laid out as the ONNX tensors are (channel-major), for checking.
struct StageValues {
    std::vector<float> paddedInput;   // 640
    std::vector<float> stftMagnitude; // 129 x 4
    std::vector<float> encoder0;      // 128 x 4
    std::vector<float> encoder1;      // 64 x 2
    std::vector<float> encoder2;      // 64 x 1
    std::vector<float> encoder3;      // 128 x 1
    float logit = 0;
};

class SileroModel {
public:
    // Throws ModelFileError when the file cannot be read or lacks a tensor of the expected shape.
    static std::shared_ptr<const SileroModel> load(const std::filesystem::path& onnxFile);
    static std::shared_ptr<const SileroModel> fromInitializers(const std::map<std::string, FloatTensor>& tensors);

    // One window: reads and updates the state (h, c and context) and returns the probability.
    float step(std::span<const float, windowSamples> window, StreamState& state, StageValues* stages = nullptr) const;

    // The bias of the output layer (a quick check of which weights were loaded).
    float outputBias() const { return outBias_; }

private:
    SileroModel() = default;

    struct Conv {
        int in = 0, out = 0, stride = 1;
        std::vector<float> weight; // [out][in][3]
        std::vector<float> bias;   // [out]
    };

    static std::vector<float> convolve(const Conv& conv, const std::vector<float>& input, int steps);

    std::vector<float> basis_; // 258 x 256
    std::array<Conv, 4> encoder_;
    std::vector<float> weightIh_, weightHh_; // 512 x 128
    std::vector<float> biasGates_;           // bias_ih + bias_hh, 512
    std::vector<float> outWeight_;           // 128
    float outBias_ = 0;
};

// Streams samples of any count through the network: whole 512-sample windows are run as they
// complete and the rest waits for the next call.
class WindowStream {
public:
    explicit WindowStream(std::shared_ptr<const SileroModel> model);

    // Appends the samples and returns the probabilities of the windows they completed, in order.
    std::vector<float> push(std::span<const float> samples);

    // Back to the start of a stream: zero state and context, no samples waiting.
    void reset();

    const StreamState& state() const { return state_; }
    std::size_t pendingSamples() const { return pending_.size(); }
    // The probability of the latest window run, 0 before the first.
    float lastProbability() const { return lastProbability_; }
    const std::shared_ptr<const SileroModel>& model() const { return model_; }

private:
    std::shared_ptr<const SileroModel> model_;
    StreamState state_;
    std::vector<float> pending_;
    float lastProbability_ = 0;
};

// The probability of every whole window of a recording, from a fresh stream (a short tail is left out).
std::vector<float> windowProbabilities(const SileroModel& model, std::span<const float> samples);

} // namespace talvora::vad
