#pragma once
// Row-major [rows][cols] float32 matrix: audio features (tokens x hidden), embeddings
// (positions x hidden), logits (positions x vocabulary).
#include <cstddef>
#include <vector>

namespace talvora::asr {

struct Matrix {
    int rows = 0;
    int cols = 0;
    std::vector<float> data;

    Matrix() = default;
    Matrix(int r, int c) : rows(r), cols(c), data(static_cast<size_t>(r) * c) {}
    float* row(int r) { return data.data() + static_cast<size_t>(r) * cols; }
    const float* row(int r) const { return data.data() + static_cast<size_t>(r) * cols; }
    // r x c for the caller to write every value of, in the memory it has when that is enough: a
    // matrix a context keeps is reused without faulting in fresh pages on every recognition.
    void reshape(int r, int c) {
        rows = r;
        cols = c;
        data.resize(static_cast<size_t>(r) * c);
    }
    // Rows of `other` appended below this one's (cols must agree, or this one be empty).
    void appendRows(const Matrix& other);
};

} // namespace talvora::asr
