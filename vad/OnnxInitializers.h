#pragma once
// Reads the constant tensors (graph initializers) out of an ONNX model file. Only what the
// voice-activity network needs: float32 tensors stored as raw little-endian bytes. The protobuf
// wire format is decoded by hand; nothing else of the graph is interpreted.

#include <cstdint>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace talvora::vad {

class ModelFileError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct FloatTensor {
    std::vector<std::int64_t> dims;
    std::vector<float> values;

    std::size_t elementCount() const;
};

// Name -> tensor for every float32 initializer of the model's main graph. Initializers of other
// types are skipped. Throws ModelFileError on a truncated or malformed file.
std::map<std::string, FloatTensor> readOnnxFloatInitializers(std::string_view bytes);
std::map<std::string, FloatTensor> readOnnxFloatInitializers(const std::filesystem::path& file);

} // namespace talvora::vad
