/*
 * Parses a model's config.json text into a ModelConfig. The audio and text sections are read from
 * "thinker_config" when the root has that object, and from the root otherwise. Every field starts
 * at its struct default and is replaced only when the key is present and not null. Each read is
 * bounded, then cross-field rules are checked, and the first broken rule throws an AsrError naming
 * the source. fromFile caps the file size, reads the whole file and hands its text to
 * fromJsonText.
 */
#include "asr/ModelConfig.h"

#include "asr/AsrError.h"
#include "asr/Mel.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace talvora::asr {

using nlohmann::json;

namespace {

// Published configs are a few kilobytes.
constexpr uintmax_t kMaxConfigBytes = 1u << 20;

// Every field error goes through here, so messages share the form "name: field "key" why".
[[noreturn]] void badField(const std::string& where, const char* key, const std::string& why) {
    throw AsrError::invalid(where + ": field \"" + key + "\" " + why);
}

// An integer field in [lo, hi]. JSON numbers that are not integers (128.5, 6.7e44) or do not fit
// are refused rather than truncated.
void readInt(const json& obj, const char* key, int& out, int lo, int hi, const std::string& where) {
    auto it = obj.find(key);
    // A missing key or a JSON null leaves out unchanged, so the struct default stands.
    if (it == obj.end() || it->is_null()) return;
    if (!it->is_number_integer()) badField(where, key, "must be an integer");
    bool inRange;
    int64_t v;
    // nlohmann stores non-negative integers as unsigned. Checking against hi before casting keeps
    // a value above INT64_MAX from wrapping to a negative number that could pass the lo test. Once
    // u <= hi, the cast to int64_t is exact.
    if (it->is_number_unsigned()) {
        const uint64_t u = it->get<uint64_t>();
        inRange = u <= static_cast<uint64_t>(hi) && static_cast<int64_t>(u) >= lo;
        v = inRange ? static_cast<int64_t>(u) : 0;
    } else {
        v = it->get<int64_t>();
        inRange = v >= lo && v <= hi;
    }
    if (!inRange) badField(where, key, "must be an integer from " + std::to_string(lo) + " to " + std::to_string(hi));
    // The value is known to lie in [lo, hi], and both bounds are ints, so the narrowing cannot
    // lose bits.
    out = static_cast<int>(v);
}

// A finite number field in the open range (lo, hi).
template <typename T>
void readPositive(const json& obj, const char* key, T& out, double lo, double hi, const std::string& where) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return;
    if (!it->is_number()) badField(where, key, "must be a number");
    const double v = it->get<double>();
    // The negated comparisons also reject NaN, since every comparison with NaN is false.
    if (!std::isfinite(v) || !(v > lo) || !(v < hi)) {
        std::ostringstream range;
        range << "must be a finite number above " << lo << " and below " << hi;
        badField(where, key, range.str());
    }
    out = static_cast<T>(v);
    // A double can pass the range check yet fail once narrowed to T. For example, rms_norm_eps
    // 1e-50 is above 0 as a double but becomes 0.0f as a float, so it is refused here.
    if (!(out > 0) || !std::isfinite(static_cast<double>(out))) badField(where, key, "is out of range");
}

template <typename T>
void readField(const json& obj, const char* key, T& out, const std::string& where) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return;
    // A JSON value of the wrong type, such as a string for tie_word_embeddings, makes get<T>
    // throw. The message names the field but not the reason.
    try {
        out = it->get<T>();
    } catch (const std::exception&) {
        throw AsrError::invalid(where + ": field \"" + key + "\"");
    }
}

// Valid ids run from 0 to vocab - 1. With vocab 151936, id 151936 is refused.
void requireTokenId(int32_t id, const char* key, int vocab, const std::string& where) {
    if (id < 0 || id >= vocab)
        badField(where, key, "is not a token of the " + std::to_string(vocab) + "-token vocabulary");
}

} // namespace

ModelConfig ModelConfig::fromJsonText(const std::string& text, const std::string& name) {
    json root;
    try {
        root = json::parse(text);
    } catch (const std::exception& e) {
        throw AsrError::invalid(name + ": " + e.what());
    }
    if (!root.is_object()) throw AsrError::invalid(name + ": not a JSON object");
    const json* model = &root;
    // Nested configs keep the model fields under "thinker_config". A flat config has them at the
    // root.
    if (auto it = root.find("thinker_config"); it != root.end() && it->is_object()) model = &*it;
    auto audioIt = model->find("audio_config");
    auto textIt = model->find("text_config");
    if (audioIt == model->end() || !audioIt->is_object())
        throw AsrError::invalid(name + ": no \"audio_config\" object");
    if (textIt == model->end() || !textIt->is_object()) throw AsrError::invalid(name + ": no \"text_config\" object");

    // Bounds: far above any published model, low enough that no product of them overflows or
    // asks for an absurd buffer before the weight shapes are checked against the files.
    constexpr int kWidth = 1 << 16, kLayers = 1024, kHeads = 1024;
    ModelConfig c;
    const json& a = *audioIt;
    readInt(a, "num_mel_bins", c.audio.numMelBins, 8, 1024, name);
    readInt(a, "d_model", c.audio.dModel, 1, kWidth, name);
    readInt(a, "encoder_layers", c.audio.layers, 1, kLayers, name);
    readInt(a, "encoder_attention_heads", c.audio.heads, 1, kHeads, name);
    readInt(a, "encoder_ffn_dim", c.audio.ffnDim, 1, 4 * kWidth, name);
    readInt(a, "output_dim", c.audio.outputDim, 1, kWidth, name);
    readInt(a, "downsample_hidden_size", c.audio.convChannels, 1, 8192, name);
    readInt(a, "n_window", c.audio.nWindow, 1, kMaxAttentionWindowFrames / 2, name);
    readInt(a, "n_window_infer", c.audio.nWindowInfer, 2, kMaxAttentionWindowFrames, name);
    const json& t = *textIt;
    readInt(t, "hidden_size", c.text.hidden, 1, kWidth, name);
    readInt(t, "num_hidden_layers", c.text.layers, 1, kLayers, name);
    readInt(t, "num_attention_heads", c.text.heads, 1, kHeads, name);
    readInt(t, "num_key_value_heads", c.text.kvHeads, 1, kHeads, name);
    // Gives head_dim a derived default before the explicit key is read. With hidden_size 1024 and
    // 16 heads, it becomes 64 unless the file sets head_dim.
    c.text.headDim = c.text.hidden / c.text.heads;
    readInt(t, "head_dim", c.text.headDim, 2, 4096, name);
    readInt(t, "intermediate_size", c.text.intermediate, 1, 4 * kWidth, name);
    readInt(t, "vocab_size", c.text.vocab, 1, kMaxVocabulary, name);
    readPositive(t, "rms_norm_eps", c.text.rmsEps, 0.0, 1.0, name);
    readPositive(t, "rope_theta", c.text.ropeTheta, 1.0, 1e12, name);
    readField(t, "tie_word_embeddings", c.text.tieWordEmbeddings, name);
    // Token ids are first bounded by kMaxVocabulary, then checked against the parsed vocab further
    // down, once vocab_size is known.
    readInt(*model, "audio_token_id", c.audioTokenId, 0, kMaxVocabulary, name);
    readInt(*model, "audio_start_token_id", c.audioStartTokenId, 0, kMaxVocabulary, name);
    readInt(*model, "audio_end_token_id", c.audioEndTokenId, 0, kMaxVocabulary, name);
    // Read from the root, not from the thinker section.
    readField(root, "support_languages", c.supportedLanguages, name);

    if (c.text.headDim < 2) throw AsrError::invalid(name + ": head_dim must be at least 2");
    // heads, kvHeads and nWindow are at least 1 after readInt, so these modulo checks cannot
    // divide by zero.
    if (c.audio.dModel % c.audio.heads != 0) throw AsrError::invalid(name + ": d_model not a multiple of the heads");
    if (c.audio.dModel % 2 != 0) throw AsrError::invalid(name + ": d_model must be even");
    if (c.text.heads % c.text.kvHeads != 0)
        throw AsrError::invalid(name + ": attention heads not a multiple of key/value heads");
    if (c.text.headDim % 2 != 0) throw AsrError::invalid(name + ": head_dim must be even");
    if (c.audio.numMelBins != kMelBins)
        throw AsrError::unsupported(name + ": num_mel_bins " + std::to_string(c.audio.numMelBins) +
                                    " (the front end computes " + std::to_string(kMelBins) + ")");
    // With n_window 50, chunks are 100 frames long. n_window_infer 800 passes both this check and
    // the next. A value of 300 passes this check but fails the next, because 800 % 300 != 0.
    if (c.audio.nWindowInfer % (2 * c.audio.nWindow) != 0)
        throw AsrError::invalid(name + ": n_window_infer must be a multiple of 2 * n_window");
    if (kMaxAttentionWindowFrames % c.audio.nWindowInfer != 0)
        throw AsrError::invalid(name + ": n_window_infer must divide " + std::to_string(kMaxAttentionWindowFrames));
    if (c.audio.outputDim != c.text.hidden)
        throw AsrError::invalid(name + ": audio output_dim differs from the decoder's hidden_size");
    requireTokenId(c.audioTokenId, "audio_token_id", c.text.vocab, name);
    requireTokenId(c.audioStartTokenId, "audio_start_token_id", c.text.vocab, name);
    requireTokenId(c.audioEndTokenId, "audio_end_token_id", c.text.vocab, name);
    // No key is read for stop ids, so their defaults are checked against the parsed vocabulary.
    for (int32_t id : c.stopTokenIds) requireTokenId(id, "stop token", c.text.vocab, name);
    if (!c.text.tieWordEmbeddings) throw AsrError::unsupported(name + ": untied output layer");
    return c;
}

ModelConfig ModelConfig::fromFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw AsrError::notFound("model config " + path);
    std::error_code ec;
    // The size is checked before reading. If file_size reports an error, the check is skipped and
    // the file is read whole.
    if (const auto size = std::filesystem::file_size(path, ec); !ec && size > kMaxConfigBytes)
        throw AsrError::invalid(path + ": larger than any model config");
    std::stringstream ss;
    ss << in.rdbuf();
    return fromJsonText(ss.str(), path);
}

} // namespace talvora::asr
