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

// The same model with a synthetic tokenizer, built so that greedy decoding follows a fixed chain of
// tokens at the rate of real speech: "language English<asr_text>" and then one word token per
// 1/wordsPerSecond of audio, then the stop token, so a preview grows as it would on speech. Every
// matrix keeps its full size and is multiplied in full; the chain is planted in the first decoder
// layer (a bigram in its feed-forward part, a count of audio and word positions in one attention
// head that decides the stop); the other layers add nothing, and the audio tower's output is one
// marker vector.
size_t writePlantedChainModel(const SyntheticModelSpec& spec, const std::string& folder, double wordsPerSecond = 3.0);

} // namespace talvora::bench
