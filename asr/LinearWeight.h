#pragma once
// One weight matrix [rows = outputs][cols = inputs] in its stored form, as mapped from the file:
// bfloat16 values, or MLX affine codes (bits per code, groups of `group` inputs, value =
// scale * q + bias with bf16 scales and biases per group, codes packed LSB-first into a
// little-endian bit stream per row). Plus an optional float bias vector per output.
#include "asr/Safetensors.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace talvora::asr {

class LinearWeight {
public:
    enum class Kind { bf16, f32, quantized };

    LinearWeight() = default;
    // From `<prefix>.weight` (+ `.scales`/`.biases` when present, + `.bias` when withBias).
    // expectRows/expectCols: the logical shape the model needs (AsrError invalid otherwise).
    static LinearWeight fromArchive(const SafetensorsArchive& archive, const std::string& prefix, int expectRows,
                                    int expectCols, bool withBias);

    Kind kind() const { return kind_; }
    int rows() const { return rows_; }
    int cols() const { return cols_; }
    int bits() const { return bits_; }
    int groupSize() const { return group_; }
    bool hasBias() const { return !bias_.empty(); }
    const float* bias() const { return bias_.empty() ? nullptr : bias_.data(); }
    size_t rowBytes() const { return rowBytes_; } // stored bytes of one row's values/codes
    size_t storedBytes() const;                   // bytes read for one full pass

    const uint8_t* rowData(int r) const { return data_ + rowBytes_ * static_cast<size_t>(r); }
    float scale(int r, int g) const { return loadBf16(scales_, static_cast<size_t>(r) * groupsPerRow() + g); }
    float groupBias(int r, int g) const { return loadBf16(biases_, static_cast<size_t>(r) * groupsPerRow() + g); }
    int groupsPerRow() const { return group_ ? cols_ / group_ : 0; }
    const uint8_t* scalesData() const { return scales_; }
    const uint8_t* biasesData() const { return biases_; }

    // Rows [r0, r1) as float32 into out[(r - r0) * cols + c].
    void dequantizeRows(int r0, int r1, float* out) const;
    // Code k of row r (quantized weights only).
    uint32_t code(int r, int k) const;

    // For tests and synthetic models.
    static LinearWeight view(Kind kind, int rows, int cols, int bits, int group, const uint8_t* data,
                             const uint8_t* scales, const uint8_t* biases, std::vector<float> bias = {});

private:
    Kind kind_ = Kind::bf16;
    int rows_ = 0, cols_ = 0, bits_ = 16, group_ = 0;
    size_t rowBytes_ = 0;
    const uint8_t* data_ = nullptr;
    const uint8_t* scales_ = nullptr;
    const uint8_t* biases_ = nullptr;
    std::vector<float> bias_;
};

// A 1-D float vector (norm weights, biases) read from a bf16/f32 tensor.
std::vector<float> loadVector(const SafetensorsArchive& archive, const std::string& name, int expectSize);

} // namespace talvora::asr
