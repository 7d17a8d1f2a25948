#pragma once
// Full-size Qwen3-ASR models with random weights, written as real safetensors files in the
// mlx-community layout (audio tower bf16, text decoder and embedding MLX affine-quantized), with
// a tokenizer beside them. For benchmarks only: the weights mean nothing.
#include <string>

namespace talvora::bench {

enum class ModelSize { small06B, large17B };

struct SyntheticModelSpec {
    ModelSize size = ModelSize::small06B;
    int bits = 8;
    std::string name() const;
};

// Writes the model into `folder` (created). tokenizerDir holds vocab.json, merges.txt and
// tokenizer_config.json to copy; empty: a synthetic tokenizer of the same shape is written.
// Returns the bytes written.
size_t writeSyntheticModel(const SyntheticModelSpec& spec, const std::string& folder, const std::string& tokenizerDir);

} // namespace talvora::bench
