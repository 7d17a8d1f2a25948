#include "asr/TensorLayout.h"

#include "asr/AsrError.h"
#include "asr/FreshMemory.h"

#include <algorithm>
#include <cstring>

namespace talvora::asr {

namespace {

using Shape = std::vector<int64_t>;

std::string shapeText(const Shape& s) {
    std::string t = "[";
    for (size_t i = 0; i < s.size(); ++i) t += (i ? ", " : "") + std::to_string(s[i]);
    return t + "]";
}

AsrError wrongShape(const TensorView& t, const std::string& expected) {
    return AsrError::invalid("shape " + shapeText(t.shape) + " of tensor " + t.name + ", expected " + expected);
}

void requireFloat(const TensorView& t) {
    if (t.dtype != DType::BF16 && t.dtype != DType::F32)
        throw AsrError::unsupported("dtype " + t.dtypeName + " of tensor " + t.name + " (expected BF16 or F32)");
}

// Whether any value of `bytes` (a multiple of the value's width) has every exponent bit set, with
// `exponent` the exponent bits of each value of a 64-bit word (0x7F80 per bf16, 0x7F800000 per
// fp32). A word at a time: its exponent bits masked out plus the lowest of them carry into the sign
// bit of exactly the values whose exponent bits are all set, never into a neighbour.
bool anyExponentAllSet(const uint8_t* p, size_t bytes, uint64_t exponent) {
    const uint64_t lowest = exponent & ~(exponent << 1), sign = exponent + lowest;
    uint64_t hit = 0;
    size_t at = 0;
    for (; at + 8 <= bytes; at += 8) {
        uint64_t word;
        std::memcpy(&word, p + at, 8);
        hit |= ((word & exponent) + lowest) & sign;
    }
    if (at < bytes) {
        uint64_t word = 0;
        std::memcpy(&word, p + at, bytes - at);
        hit |= ((word & exponent) + lowest) & sign;
    }
    return hit != 0;
}

// NaN or infinity anywhere in a BF16 or F32 tensor: all exponent bits set. No early exit, and a
// word of values per step: the scales and biases of a large model are tens of megabytes (38 MB
// in 9,500 pages for the 0.6B 8-bit model). They are read through the file a piece at a time into
// one small buffer rather than through the mapping: touching the freshly mapped pages cost
// 50-110 ms of the load, reading them costs about 10 ms, and recognition touches them later
// anyway (or the background prefault does, once the load is done).
class FiniteCheck {
public:
    void require(const TensorView& t) {
        const size_t n = static_cast<size_t>(t.elements());
        bool damaged = false;
        if (t.dtype == DType::BF16) damaged = anyAllSetIn(t, 2 * n, 0x7F807F807F807F80ull);
        if (t.dtype == DType::F32) damaged = anyAllSetIn(t, 4 * n, 0x7F8000007F800000ull);
        if (damaged) throw AsrError::invalid("tensor " + t.name + ": holds NaN or infinite values");
    }

private:
    // A multiple of 8 bytes: every piece but the last holds whole words of values.
    static constexpr size_t kPiece = size_t{256} << 10;

    bool anyAllSetIn(const TensorView& t, size_t bytes, uint64_t exponent) {
        if (!t.file) return anyExponentAllSet(t.data, bytes, exponent);
        if (buffer_.empty()) buffer_.resize(kPiece);
        bool hit = false;
        for (size_t at = 0; at < bytes; at += kPiece) {
            const size_t len = std::min(kPiece, bytes - at);
            const uint8_t* piece = buffer_.data();
            if (!t.file->readAt(t.data + at, len, buffer_.data())) piece = t.data + at; // through the mapping then
            hit |= anyExponentAllSet(piece, len, exponent);
        }
        return hit;
    }

    FreshArray<uint8_t> buffer_;
};

class LayoutCheck {
public:
    explicit LayoutCheck(const SafetensorsArchive& archive) : archive_(archive) {}

    // A 1-D float vector of n values (norm weight, bias).
    void vector(const std::string& name, int64_t n) {
        const TensorView& t = archive_.get(name);
        requireFloat(t);
        if (t.shape != Shape{n}) throw wrongShape(t, shapeText({n}));
        finite_.require(t);
    }

    // A float tensor of exactly this shape (a convolution kernel).
    void exact(const std::string& name, const Shape& shape) {
        if (archive_.find(stem(name) + ".scales")) throw AsrError::unsupported("quantized tensor " + name);
        const TensorView& t = archive_.get(name);
        requireFloat(t);
        if (t.shape != shape) throw wrongShape(t, shapeText(shape));
    }

    // `<prefix>.weight` of a [rows, cols] matrix: float values of exactly that shape, or MLX
    // affine codes (U32 [rows, packed]) with BF16 `.scales` and `.biases` of one shape
    // [rows, groups]. Bit width and group size follow from the widths; the kernels' loader
    // checks that they are ones it handles.
    void matrix(const std::string& prefix, int64_t rows, int64_t cols, bool withBias) {
        const TensorView& w = archive_.get(prefix + ".weight");
        if (const TensorView* scales = archive_.find(prefix + ".scales")) {
            const TensorView& biases = archive_.get(prefix + ".biases");
            if (w.dtype != DType::U32)
                throw AsrError::unsupported("dtype " + w.dtypeName + " of quantized tensor " + w.name +
                                            " (expected U32)");
            for (const TensorView* t : {scales, &biases})
                if (t->dtype != DType::BF16)
                    throw AsrError::unsupported("dtype " + t->dtypeName + " of tensor " + t->name + " (expected BF16)");
            if (w.shape.size() != 2 || w.shape[0] != rows || w.shape[1] <= 0 || (w.shape[1] * 32) % cols != 0)
                throw wrongShape(w, "[" + std::to_string(rows) + ", " + std::to_string(cols) + " * bits / 32]");
            const bool groupsFit = scales->shape.size() == 2 && scales->shape[0] == rows && scales->shape[1] > 0 &&
                                   cols % scales->shape[1] == 0;
            if (!groupsFit)
                throw wrongShape(*scales,
                                 "[" + std::to_string(rows) + ", groups dividing " + std::to_string(cols) + "]");
            if (biases.shape != scales->shape) throw wrongShape(biases, shapeText(scales->shape));
            finite_.require(*scales);
            finite_.require(biases);
        } else {
            requireFloat(w);
            if (w.shape != Shape{rows, cols}) throw wrongShape(w, shapeText({rows, cols}));
        }
        if (withBias) vector(prefix + ".bias", rows);
    }

private:
    static std::string stem(const std::string& name) {
        const auto dot = name.rfind('.');
        return dot == std::string::npos ? name : name.substr(0, dot);
    }
    const SafetensorsArchive& archive_;
    FiniteCheck finite_;
};

int64_t convOut(int64_t in) { return (in - 1) / 2 + 1; } // kernel 3, stride 2, padding 1

} // namespace

void checkTensorLayout(const SafetensorsArchive& archive, const ModelConfig& config) {
    LayoutCheck check(archive);

    // Audio tower. Convolution kernels are stored [out, kernel height (mel), kernel width (time), in].
    const AudioEncoderConfig& a = config.audio;
    const int64_t C = a.convChannels, d = a.dModel;
    const std::string p = "audio_tower.";
    check.exact(p + "conv2d1.weight", {C, 3, 3, 1});
    check.exact(p + "conv2d2.weight", {C, 3, 3, C});
    check.exact(p + "conv2d3.weight", {C, 3, 3, C});
    for (const char* conv : {"conv2d1", "conv2d2", "conv2d3"}) check.vector(p + conv + ".bias", C);
    check.matrix(p + "conv_out", d, C * convOut(convOut(convOut(a.numMelBins))), false);
    for (int i = 0; i < a.layers; ++i) {
        const std::string l = p + "layers." + std::to_string(i) + ".";
        for (const char* norm : {"self_attn_layer_norm", "final_layer_norm"}) {
            check.vector(l + norm + ".weight", d);
            check.vector(l + norm + ".bias", d);
        }
        for (const char* proj : {"q_proj", "k_proj", "v_proj", "out_proj"})
            check.matrix(l + "self_attn." + proj, d, d, true);
        check.matrix(l + "fc1", a.ffnDim, d, true);
        check.matrix(l + "fc2", d, a.ffnDim, true);
    }
    check.vector(p + "ln_post.weight", d);
    check.vector(p + "ln_post.bias", d);
    check.matrix(p + "proj1", d, d, true);
    check.matrix(p + "proj2", a.outputDim, d, true);

    // Text decoder.
    const TextDecoderConfig& t = config.text;
    const int64_t H = t.hidden, qw = int64_t{t.heads} * t.headDim, kvw = int64_t{t.kvHeads} * t.headDim;
    check.matrix("model.embed_tokens", t.vocab, H, false);
    check.vector("model.norm.weight", H);
    for (int i = 0; i < t.layers; ++i) {
        const std::string l = "model.layers." + std::to_string(i) + ".";
        check.vector(l + "input_layernorm.weight", H);
        check.vector(l + "post_attention_layernorm.weight", H);
        check.vector(l + "self_attn.q_norm.weight", t.headDim);
        check.vector(l + "self_attn.k_norm.weight", t.headDim);
        check.matrix(l + "self_attn.q_proj", qw, H, false);
        check.matrix(l + "self_attn.k_proj", kvw, H, false);
        check.matrix(l + "self_attn.v_proj", kvw, H, false);
        check.matrix(l + "self_attn.o_proj", H, qw, false);
        check.matrix(l + "mlp.gate_proj", t.intermediate, H, false);
        check.matrix(l + "mlp.up_proj", t.intermediate, H, false);
        check.matrix(l + "mlp.down_proj", H, t.intermediate, false);
    }
}

} // namespace talvora::asr
