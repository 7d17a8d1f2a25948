/*
 * Turns safetensors tensors into LinearWeight views and float vectors, and decodes weight rows
 * back to floats. fromArchive checks shape and dtype, treating a weight with a `.scales` tensor as
 * grouped quantization whose bit width and group size come from the packed shapes. view wraps
 * caller-given bytes the same way, while code and dequantizeRows read rows of every kind.
 */
#include "asr/LinearWeight.h"

#include "asr/AsrError.h"

#include <cstring>

namespace talvora::asr {

namespace {

std::string shapeText(const std::vector<int64_t>& s) {
    std::string t = "[";
    for (size_t i = 0; i < s.size(); ++i) t += (i ? ", " : "") + std::to_string(s[i]);
    return t + "]";
}

} // namespace

// Copies a tensor of exactly expectSize values into floats, accepting only BF16 or F32; a wrong
// count or dtype throws AsrError before anything is read.
std::vector<float> loadVector(const SafetensorsArchive& archive, const std::string& name, int expectSize) {
    const TensorView& t = archive.get(name);
    if (t.elements() != expectSize)
        throw AsrError::invalid("shape " + shapeText(t.shape) + " of tensor " + name + ", expected " +
                                std::to_string(expectSize) + " values");
    if (t.dtype != DType::BF16 && t.dtype != DType::F32)
        throw AsrError::unsupported("dtype " + t.dtypeName + " of tensor " + name);
    std::vector<float> v(static_cast<size_t>(expectSize));
    // Read through the file where there is one (MappedFile::readAt): a model has hundreds of these
    // vectors, each on pages nothing else touches during the load.
    const uint8_t* values = t.data;
    if (t.dtype == DType::F32) {
        // F32 is read straight into the result; with no file or a failed read, the mapped bytes
        // are copied instead.
        if (!t.file || !t.file->readAt(t.data, v.size() * 4, reinterpret_cast<uint8_t*>(v.data())))
            std::memcpy(v.data(), t.data, v.size() * 4);
        return v;
    }
    std::vector<uint8_t> read(v.size() * 2);
    // On a failed or absent read `values` still points at the mapped bytes, so the widening below
    // reads those.
    if (t.file && t.file->readAt(t.data, read.size(), read.data())) values = read.data();
    for (size_t i = 0; i < v.size(); ++i) v[i] = loadBf16(values, i);
    return v;
}

LinearWeight LinearWeight::fromArchive(const SafetensorsArchive& archive, const std::string& prefix, int expectRows,
                                       int expectCols, bool withBias) {
    LinearWeight w;
    const TensorView& wt = archive.get(prefix + ".weight");
    const TensorView* sc = archive.find(prefix + ".scales");
    auto badShape = [&](const std::string& detail) {
        return AsrError::invalid("shape " + shapeText(wt.shape) + " of tensor " + prefix + ".weight (" + detail +
                                 "; expected " + std::to_string(expectRows) + " x " + std::to_string(expectCols) + ")");
    };
    w.rows_ = expectRows;
    w.cols_ = expectCols;
    // A `.scales` tensor marks the weight as quantized, which then needs `.biases` of the same
    // shape, both BF16, over U32 packed codes.
    if (sc) {
        const TensorView* bi = archive.find(prefix + ".biases");
        if (!bi) throw AsrError::notFound("tensor " + prefix + ".biases");
        if (wt.dtype != DType::U32)
            throw AsrError::unsupported("dtype " + wt.dtypeName + " of quantized tensor " + prefix + ".weight");
        if (sc->dtype != DType::BF16 || bi->dtype != DType::BF16)
            throw AsrError::unsupported("dtype of " + prefix + ".scales/.biases (expected BF16)");
        if (wt.shape.size() != 2 || sc->shape.size() != 2 || bi->shape != sc->shape)
            throw badShape("quantized tensors must be 2-D");
        if (wt.shape[0] != expectRows || sc->shape[0] != expectRows) throw badShape("rows");
        // Both widths come from the shapes: 1024 inputs at 4 bits pack into 128 words a row, so
        // bits = 128 * 32 / 1024 = 4; 16 scale columns give group = 1024 / 16 = 64.
        int64_t packed = wt.shape[1], groups = sc->shape[1];
        if (groups <= 0 || expectCols % groups != 0) throw badShape("scale columns do not divide the inputs");
        if ((packed * 32) % expectCols != 0) throw badShape("packed width");
        w.bits_ = static_cast<int>(packed * 32 / expectCols);
        w.group_ = static_cast<int>(expectCols / groups);
        if (w.bits_ != 2 && w.bits_ != 3 && w.bits_ != 4 && w.bits_ != 5 && w.bits_ != 6 && w.bits_ != 8)
            throw AsrError::unsupported(std::to_string(w.bits_) + "-bit quantization of tensor " + prefix + ".weight");
        if (w.group_ != 32 && w.group_ != 64 && w.group_ != 128)
            throw AsrError::unsupported("quantization group size " + std::to_string(w.group_) + " of tensor " + prefix);
        w.kind_ = Kind::quantized;
        w.rowBytes_ = static_cast<size_t>(packed) * 4;
        // The weight keeps pointers into the archive's tensor data; only the bias below is copied
        // into floats.
        w.data_ = wt.data;
        w.scales_ = sc->data;
        w.biases_ = bi->data;
    } else {
        // A dense weight needs expectRows as its first dimension and expectRows * expectCols
        // elements in all.
        int64_t r = wt.shape.empty() ? 0 : wt.shape[0];
        if (r != expectRows || wt.elements() != static_cast<int64_t>(expectRows) * expectCols) throw badShape("size");
        if (wt.dtype == DType::BF16) {
            w.kind_ = Kind::bf16;
            w.rowBytes_ = static_cast<size_t>(expectCols) * 2;
        } else if (wt.dtype == DType::F32) {
            w.kind_ = Kind::f32;
            w.rowBytes_ = static_cast<size_t>(expectCols) * 4;
        } else {
            throw AsrError::unsupported("dtype " + wt.dtypeName + " of tensor " + prefix + ".weight");
        }
        w.data_ = wt.data;
    }
    if (withBias) w.bias_ = loadVector(archive, prefix + ".bias", expectRows);
    return w;
}

// Builds a weight from caller-given bytes without checks; a quantized row takes cols * bits / 8
// bytes, so 1024 columns at 3 bits give 384.
LinearWeight LinearWeight::view(Kind kind, int rows, int cols, int bits, int group, const uint8_t* data,
                                const uint8_t* scales, const uint8_t* biases, std::vector<float> bias) {
    LinearWeight w;
    w.kind_ = kind;
    w.rows_ = rows;
    w.cols_ = cols;
    w.bits_ = kind == Kind::quantized ? bits : (kind == Kind::bf16 ? 16 : 32);
    w.group_ = kind == Kind::quantized ? group : 0;
    w.rowBytes_ = kind == Kind::quantized ? static_cast<size_t>(cols) * bits / 8
                                          : static_cast<size_t>(cols) * (kind == Kind::bf16 ? 2 : 4);
    w.data_ = data;
    w.scales_ = scales;
    w.biases_ = biases;
    w.bias_ = std::move(bias);
    return w;
}

// Each group of a quantized row adds 4 bytes for its scale and bias: 1024 x 1024 at 4 bits in
// groups of 64 is 1024 * 512 + 1024 * 16 * 4 = 589,824 bytes.
size_t LinearWeight::storedBytes() const {
    size_t b = rowBytes_ * static_cast<size_t>(rows_);
    if (kind_ == Kind::quantized) b += static_cast<size_t>(rows_) * groupsPerRow() * 4;
    return b;
}

// Codes are packed least significant bit first, and one that crosses a byte takes its high bits
// from the next. At 3 bits, k = 2 starts at bit 6 of byte 0; 6 + 3 > 8 pulls in byte 1, giving (v
// >> 6) & 7.
uint32_t LinearWeight::code(int r, int k) const {
    const uint8_t* row = rowData(r);
    size_t bit = static_cast<size_t>(k) * bits_;
    size_t byte = bit >> 3;
    unsigned shift = bit & 7;
    uint32_t v = row[byte];
    if (shift + bits_ > 8) v |= static_cast<uint32_t>(row[byte + 1]) << 8;
    return (v >> shift) & ((1u << bits_) - 1);
}

void LinearWeight::dequantizeRows(int r0, int r1, float* out) const {
    const size_t cols = static_cast<size_t>(cols_);
    for (int r = r0; r < r1; ++r) {
        float* o = out + static_cast<size_t>(r - r0) * cols;
        const uint8_t* row = rowData(r);
        switch (kind_) {
        case Kind::bf16:
            for (size_t c = 0; c < cols; ++c) {
                // A bf16 value becomes a float by taking the upper 16 bits, the lower ones zero.
                uint32_t bits = static_cast<uint32_t>(loadU16(row + 2 * c)) << 16;
                std::memcpy(o + c, &bits, 4);
            }
            break;
        case Kind::f32: std::memcpy(o, row, cols * 4); break;
        case Kind::quantized: {
            const int groups = groupsPerRow();
            for (int g = 0; g < groups; ++g) {
                const float s = scale(r, g), b = groupBias(r, g);
                float* og = o + static_cast<size_t>(g) * group_;
                const int k0 = g * group_;
                // 8-bit and 4-bit codes are read as whole bytes and nibbles, the low nibble being
                // the even element; other widths go through code().
                if (bits_ == 8) {
                    const uint8_t* q = row + k0;
                    // Each value is its group's scale * code + bias: scale 0.01, bias -0.08 and
                    // code 12 give 0.04.
                    for (int j = 0; j < group_; ++j) og[j] = s * static_cast<float>(q[j]) + b;
                } else if (bits_ == 4) {
                    const uint8_t* q = row + k0 / 2;
                    for (int j = 0; j < group_; j += 2) {
                        og[j] = s * static_cast<float>(q[j / 2] & 15) + b;
                        og[j + 1] = s * static_cast<float>(q[j / 2] >> 4) + b;
                    }
                } else {
                    for (int j = 0; j < group_; ++j) og[j] = s * static_cast<float>(code(r, k0 + j)) + b;
                }
            }
            break;
        }
        }
    }
}

} // namespace talvora::asr
