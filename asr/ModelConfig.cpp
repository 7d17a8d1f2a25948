#include "asr/ModelConfig.h"

#include "asr/AsrError.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <sstream>

namespace talvora::asr {

using nlohmann::json;

namespace {

template <typename T>
void readField(const json& obj, const char* key, T& out, const std::string& where) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return;
    try {
        out = it->get<T>();
    } catch (const std::exception&) {
        throw AsrError::invalid(where + ": field \"" + key + "\"");
    }
}

void requirePositive(int v, const char* key, const std::string& where) {
    if (v <= 0) throw AsrError::invalid(where + ": field \"" + key + "\" must be positive");
}

}  // namespace

ModelConfig ModelConfig::fromJsonText(const std::string& text, const std::string& name) {
    json root;
    try {
        root = json::parse(text);
    } catch (const std::exception& e) {
        throw AsrError::invalid(name + ": " + e.what());
    }
    if (!root.is_object()) throw AsrError::invalid(name + ": not a JSON object");
    const json* model = &root;
    if (auto it = root.find("thinker_config"); it != root.end() && it->is_object()) model = &*it;
    auto audioIt = model->find("audio_config");
    auto textIt = model->find("text_config");
    if (audioIt == model->end() || !audioIt->is_object())
        throw AsrError::invalid(name + ": no \"audio_config\" object");
    if (textIt == model->end() || !textIt->is_object())
        throw AsrError::invalid(name + ": no \"text_config\" object");

    ModelConfig c;
    const json& a = *audioIt;
    readField(a, "num_mel_bins", c.audio.numMelBins, name);
    readField(a, "d_model", c.audio.dModel, name);
    readField(a, "encoder_layers", c.audio.layers, name);
    readField(a, "encoder_attention_heads", c.audio.heads, name);
    readField(a, "encoder_ffn_dim", c.audio.ffnDim, name);
    readField(a, "output_dim", c.audio.outputDim, name);
    readField(a, "downsample_hidden_size", c.audio.convChannels, name);
    readField(a, "n_window", c.audio.nWindow, name);
    readField(a, "n_window_infer", c.audio.nWindowInfer, name);
    const json& t = *textIt;
    readField(t, "hidden_size", c.text.hidden, name);
    readField(t, "num_hidden_layers", c.text.layers, name);
    readField(t, "num_attention_heads", c.text.heads, name);
    readField(t, "num_key_value_heads", c.text.kvHeads, name);
    c.text.headDim = c.text.hidden / std::max(1, c.text.heads);
    readField(t, "head_dim", c.text.headDim, name);
    readField(t, "intermediate_size", c.text.intermediate, name);
    readField(t, "vocab_size", c.text.vocab, name);
    readField(t, "rms_norm_eps", c.text.rmsEps, name);
    readField(t, "rope_theta", c.text.ropeTheta, name);
    readField(t, "tie_word_embeddings", c.text.tieWordEmbeddings, name);
    readField(*model, "audio_token_id", c.audioTokenId, name);
    readField(*model, "audio_start_token_id", c.audioStartTokenId, name);
    readField(*model, "audio_end_token_id", c.audioEndTokenId, name);
    readField(root, "support_languages", c.supportedLanguages, name);

    requirePositive(c.audio.numMelBins, "num_mel_bins", name);
    requirePositive(c.audio.dModel, "d_model", name);
    requirePositive(c.audio.layers, "encoder_layers", name);
    requirePositive(c.audio.heads, "encoder_attention_heads", name);
    requirePositive(c.audio.ffnDim, "encoder_ffn_dim", name);
    requirePositive(c.audio.outputDim, "output_dim", name);
    requirePositive(c.audio.convChannels, "downsample_hidden_size", name);
    requirePositive(c.audio.nWindow, "n_window", name);
    requirePositive(c.text.hidden, "hidden_size", name);
    requirePositive(c.text.layers, "num_hidden_layers", name);
    requirePositive(c.text.heads, "num_attention_heads", name);
    requirePositive(c.text.kvHeads, "num_key_value_heads", name);
    requirePositive(c.text.headDim, "head_dim", name);
    requirePositive(c.text.intermediate, "intermediate_size", name);
    requirePositive(c.text.vocab, "vocab_size", name);
    if (c.audio.dModel % c.audio.heads != 0) throw AsrError::invalid(name + ": d_model not a multiple of the heads");
    if (c.text.heads % c.text.kvHeads != 0) throw AsrError::invalid(name + ": attention heads not a multiple of key/value heads");
    if (c.text.headDim % 2 != 0) throw AsrError::invalid(name + ": head_dim must be even");
    if (c.audio.numMelBins % 8 != 0) throw AsrError::invalid(name + ": num_mel_bins must be a multiple of 8");
    if (c.audio.nWindowInfer % (2 * c.audio.nWindow) != 0)
        throw AsrError::invalid(name + ": n_window_infer must be a multiple of 2 * n_window");
    if (!c.text.tieWordEmbeddings) throw AsrError::unsupported(name + ": untied output layer");
    return c;
}

ModelConfig ModelConfig::fromFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw AsrError::notFound("model config " + path);
    std::stringstream ss;
    ss << in.rdbuf();
    return fromJsonText(ss.str(), path);
}

}  // namespace talvora::asr
