/*
 * Runs one window of the voice-activity network by hand over weights taken from the ONNX
 * initializers. fromInitializers checks each tensor's name, shape and finiteness and copies it
 * into the model, which is immutable after that. step threads a caller-owned StreamState through
 * the spectrum, the four convolutions and the LSTM cell. Windows of one stream must therefore go
 * through step in order with the same state. WindowStream buffers samples of any count into whole
 * windows around step, and windowProbabilities does the same for one complete recording.
 */
#include "vad/SileroVad.h"

#include <algorithm>
#include <cmath>

namespace talvora::vad {

namespace {

constexpr int inputSamples = contextSamples + windowSamples; // 576
constexpr int padSamples = 64;
constexpr int paddedSamples = inputSamples + padSamples; // 640
constexpr int fftSize = 256;
constexpr int hop = 128;
// Frames start at 0, 128, 256 and 384; the last one ends exactly at sample 640, so (640 - 256) /
// 128 + 1 = 4.
constexpr int frames = (paddedSamples - fftSize) / hop + 1; // 4
constexpr int bins = fftSize / 2 + 1;                       // 129
constexpr int gates = 4 * stateSize;                        // 512
constexpr int kernel = 3;

// Dot product with eight independent partial sums, so the compiler can keep them in one vector
// register without reordering a single sum.
inline float dot(const float* a, const float* b, int n) {
    // The pairing of partial sums is fixed in the source, so the result does not depend on how the
    // compiler vectorises. The tail catches n not divisible by 8: the first convolution's 129 x 3
    // = 387 gives 48 blocks and 3 leftovers.
    float acc[8] = {};
    int i = 0;
    for (; i + 8 <= n; i += 8)
        for (int j = 0; j < 8; ++j) acc[j] += a[i + j] * b[i + j];
    float tail = 0;
    for (; i < n; ++i) tail += a[i] * b[i];
    return ((acc[0] + acc[4]) + (acc[1] + acc[5])) + ((acc[2] + acc[6]) + (acc[3] + acc[7])) + tail;
}

inline float sigmoid(float x) { return 1.0f / (1.0f + std::exp(-x)); }

// Throws unless the tensor exists with exactly these dims and only finite values. It returns a
// reference into the map, so callers copy its values.
const FloatTensor& tensor(const std::map<std::string, FloatTensor>& tensors, const std::string& name,
                          std::vector<std::int64_t> dims) {
    auto it = tensors.find(name);
    if (it == tensors.end()) throw ModelFileError("voice-activity model lacks tensor " + name);
    if (it->second.dims != dims)
        throw ModelFileError("voice-activity model tensor " + name + " has an unexpected shape");
    for (float v : it->second.values)
        if (!std::isfinite(v))
            throw ModelFileError("voice-activity model tensor " + name + " holds a non-finite value");
    return it->second;
}

} // namespace

std::shared_ptr<const SileroModel> SileroModel::load(const std::filesystem::path& onnxFile) {
    return fromInitializers(readOnnxFloatInitializers(onnxFile));
}

std::shared_ptr<const SileroModel> SileroModel::fromInitializers(const std::map<std::string, FloatTensor>& t) {
    // Built with new because the constructor is private to the class.
    std::shared_ptr<SileroModel> m(new SileroModel());
    m->basis_ = tensor(t, "model.stft.forward_basis_buffer", {2 * bins, 1, fftSize}).values;

    // With these strides the step counts go 4, 4, 2, 1, 1 through the encoder, matching the steps
    // that step passes to convolve.
    const int shapes[4][3] = {{129, 128, 1}, {128, 64, 2}, {64, 64, 2}, {64, 128, 1}}; // in, out, stride
    for (int i = 0; i < 4; ++i) {
        const std::string prefix = "model.encoder." + std::to_string(i) + ".reparam_conv.";
        Conv& c = m->encoder_[i];
        c.in = shapes[i][0];
        c.out = shapes[i][1];
        c.stride = shapes[i][2];
        c.weight = tensor(t, prefix + "weight", {c.out, c.in, kernel}).values;
        c.bias = tensor(t, prefix + "bias", {c.out}).values;
    }

    m->weightIh_ = tensor(t, "model.decoder.rnn.weight_ih", {gates, stateSize}).values;
    m->weightHh_ = tensor(t, "model.decoder.rnn.weight_hh", {gates, stateSize}).values;
    const auto& bih = tensor(t, "model.decoder.rnn.bias_ih", {gates}).values;
    const auto& bhh = tensor(t, "model.decoder.rnn.bias_hh", {gates}).values;
    m->biasGates_.resize(gates);
    // Both biases are added to every gate on every step, so summing them once here gives the same
    // gate inputs with one add fewer.
    for (int i = 0; i < gates; ++i) m->biasGates_[i] = bih[i] + bhh[i];

    m->outWeight_ = tensor(t, "model.decoder.decoder.2.weight", {1, stateSize, 1}).values;
    m->outBias_ = tensor(t, "model.decoder.decoder.2.bias", {1}).values[0];
    return m;
}

// Kernel-3 convolution, one zero of padding on each side, then ReLU. Input and output are
// [channel][step]. Each output step gathers its 3-step patch per input channel into the weights'
// own [in][tap] order, so every output channel is one contiguous dot product.
std::vector<float> SileroModel::convolve(const Conv& conv, const std::vector<float>& input, int steps) {
    // With one zero of padding on each side this is (steps - 1) / stride + 1, so 4 steps at stride
    // 2 give 2 and 2 steps at stride 2 give 1.
    const int outSteps = (steps + 2 - kernel) / conv.stride + 1;
    std::vector<float> out(static_cast<std::size_t>(conv.out) * outSteps);
    std::vector<float> patch(static_cast<std::size_t>(conv.in) * kernel);
    for (int s = 0; s < outSteps; ++s) {
        // Tap k reads input step first + k, and any tap before step 0 or past the last step reads
        // zero.
        const int first = s * conv.stride - 1; // the left neighbour meets tap 0
        for (int i = 0; i < conv.in; ++i)
            for (int k = 0; k < kernel; ++k) {
                const int at = first + k;
                patch[i * kernel + k] =
                    (at >= 0 && at < steps) ? input[static_cast<std::size_t>(i) * steps + at] : 0.0f;
            }
        for (int o = 0; o < conv.out; ++o) {
            const float v = conv.bias[o] + dot(&conv.weight[static_cast<std::size_t>(o) * conv.in * kernel],
                                               patch.data(), conv.in * kernel);
            out[static_cast<std::size_t>(o) * outSteps + s] = std::max(v, 0.0f);
        }
    }
    return out;
}

float SileroModel::step(std::span<const float, windowSamples> window, StreamState& state, StageValues* stages) const {
    // Context, window, then the last 64 samples mirrored about the last one (which is not repeated).
    std::array<float, paddedSamples> x;
    std::copy(state.context.begin(), state.context.end(), x.begin());
    std::copy(window.begin(), window.end(), x.begin() + contextSamples);
    // x[576 + j] = x[574 - j], so the pad runs from x[574] down to x[511] and leaves out the last
    // sample x[575].
    for (int j = 0; j < padSamples; ++j) x[inputSamples + j] = x[inputSamples - 2 - j];

    // Magnitude spectrum through the stored Fourier basis (rows 0..128 real, 129..257 imaginary).
    std::vector<float> spectrum(static_cast<std::size_t>(bins) * frames);
    for (int f = 0; f < frames; ++f) {
        const float* frame = &x[f * hop];
        for (int k = 0; k < bins; ++k) {
            // Basis row k holds the real part of bin k and row k + 129 its imaginary part, each
            // 256 taps over one frame.
            const float re = dot(&basis_[static_cast<std::size_t>(k) * fftSize], frame, fftSize);
            const float im = dot(&basis_[static_cast<std::size_t>(k + bins) * fftSize], frame, fftSize);
            // Stored [bin][frame], the channel-major layout that convolve expects with bins as
            // channels.
            spectrum[static_cast<std::size_t>(k) * frames + f] = std::sqrt(re * re + im * im);
        }
    }

    auto e0 = convolve(encoder_[0], spectrum, frames);
    auto e1 = convolve(encoder_[1], e0, frames);
    auto e2 = convolve(encoder_[2], e1, 2);
    auto e3 = convolve(encoder_[3], e2, 1); // 128 x 1: the LSTM input

    // LSTM cell; gate rows come as input, forget, candidate, output.
    std::array<float, gates> g;
    // All 512 gates are computed from the previous h before the loop below overwrites state.h and
    // state.c; updating them inside this loop would feed new values into later rows.
    for (int r = 0; r < gates; ++r)
        g[r] = biasGates_[r] + dot(&weightIh_[static_cast<std::size_t>(r) * stateSize], e3.data(), stateSize) +
               dot(&weightHh_[static_cast<std::size_t>(r) * stateSize], state.h.data(), stateSize);
    float logit = outBias_;
    for (int j = 0; j < stateSize; ++j) {
        const float i = sigmoid(g[j]);
        const float f = sigmoid(g[stateSize + j]);
        const float u = std::tanh(g[2 * stateSize + j]);
        const float o = sigmoid(g[3 * stateSize + j]);
        state.c[j] = f * state.c[j] + i * u;
        state.h[j] = o * std::tanh(state.c[j]);
        // ReLU followed by the 1x1 output conv reduces to this weighted sum, started at the output
        // bias.
        logit += outWeight_[j] * std::max(state.h[j], 0.0f);
    }
    // Copies x[512..575], the last 64 samples of this window and none of the padding, as the next
    // window's context.
    std::copy(x.begin() + inputSamples - contextSamples, x.begin() + inputSamples, state.context.begin());

    // Intermediates are moved out only after the last use of each, so asking for stages does not
    // change the result.
    if (stages) {
        stages->paddedInput.assign(x.begin(), x.end());
        stages->stftMagnitude = std::move(spectrum);
        stages->encoder0 = std::move(e0);
        stages->encoder1 = std::move(e1);
        stages->encoder2 = std::move(e2);
        stages->encoder3 = std::move(e3);
        stages->logit = logit;
    }
    return sigmoid(logit);
}

WindowStream::WindowStream(std::shared_ptr<const SileroModel> model) : model_(std::move(model)) {
    pending_.reserve(windowSamples);
}

// A window is run either straight from the caller's samples, when nothing is waiting, or from
// pending_ once it fills. With 500 waiting and 600 pushed, 12 complete a window, 512 more run
// directly, and 76 are left waiting.
std::vector<float> WindowStream::push(std::span<const float> samples) {
    std::vector<float> out;
    // Upper bound on the windows this call can complete, e.g. (500 + 600) / 512 = 2.
    out.reserve((pending_.size() + samples.size()) / windowSamples);
    while (!samples.empty()) {
        if (pending_.empty() && samples.size() >= windowSamples) {
            lastProbability_ = model_->step(samples.first<windowSamples>(), state_);
            out.push_back(lastProbability_);
            samples = samples.subspan(windowSamples);
            continue;
        }
        const std::size_t take = std::min(samples.size(), windowSamples - pending_.size());
        pending_.insert(pending_.end(), samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(take));
        samples = samples.subspan(take);
        if (pending_.size() == windowSamples) {
            lastProbability_ =
                model_->step(std::span<const float, windowSamples>(pending_.data(), windowSamples), state_);
            out.push_back(lastProbability_);
            pending_.clear();
        }
    }
    return out;
}

void WindowStream::reset() {
    // Zeroes h, c and context just as a newly built stream has them.
    state_ = StreamState{};
    pending_.clear();
    lastProbability_ = 0;
}

std::vector<float> windowProbabilities(const SileroModel& model, std::span<const float> samples) {
    StreamState state;
    std::vector<float> out;
    out.reserve(samples.size() / windowSamples);
    // A short tail is dropped: 1100 samples give two windows, and the last 76 samples are not
    // used.
    for (std::size_t at = 0; at + windowSamples <= samples.size(); at += windowSamples)
        out.push_back(model.step(samples.subspan(at).first<windowSamples>(), state));
    return out;
}

} // namespace talvora::vad
