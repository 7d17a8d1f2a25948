/*
 * Writes benchmark models for the speech recognizer without downloaded weights: a config, a
 * tokenizer and one tensor file whose names, shapes and sizes follow the chosen model size and bit
 * width. Builder collects each tensor's header entry with a writer, then emits a JSON header with
 * the offsets followed by the bytes, in that same order. writeSyntheticModel fills the matrices
 * with scaled random values. writePlantedChainModel instead plants sparse quantized weights in the
 * first text layer. These weights step the residual through a fixed chain of tokens and push
 * towards the stop token once enough words per second of audio have come out.
 */
#include "SyntheticModel.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <stdexcept>
#include <vector>

namespace talvora::bench {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Holds the encoder's width, layer count, heads and feed-forward width, then the text model's
// hidden and intermediate widths. dimsOf gives the larger set for any size other than small06B.
struct Dims {
    int dModel, encLayers, encHeads, encFfn, hidden, intermediate;
};

Dims dimsOf(ModelSize s) {
    if (s == ModelSize::small06B) return {896, 18, 14, 3584, 1024, 3072};
    return {1024, 24, 16, 4096, 2048, 6144};
}

uint16_t bf16(float f) {
    uint32_t b;
    std::memcpy(&b, &f, 4);
    // Rounds to bfloat16 by adding half of the dropped low 16 bits before truncating, so ties
    // round away from zero. For example, 1.0f (0x3F800000) gives 0x3F80.
    return static_cast<uint16_t>((b + 0x8000u) >> 16);
}

struct Rng {
    uint64_t s;
    // A xorshift64 step with the shifts 13, 7 and 17. A zero state would stay zero forever.
    uint64_t next() {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        return s;
    }
};

// One tensor: its header entry and a writer that produces its bytes.
struct Pending {
    std::string name, dtype;
    std::vector<int64_t> shape;
    // Must equal what write produces, because Builder::write places each later tensor at the sum
    // of the earlier byte counts.
    size_t bytes;
    std::function<void(std::ofstream&, Rng&)> write;
};

void writeRandomBf16(std::ofstream& out, Rng& rng, size_t count, float amplitude) {
    std::vector<uint16_t> buf(1 << 16);
    for (size_t done = 0; done < count;) {
        size_t n = std::min(buf.size(), count - done);
        // Each 64-bit draw gives four values, one per 16-bit slice. A slice of 0xffff maps to 1.0
        // and a slice of 0 maps to -1.0, both before scaling by amplitude.
        for (size_t i = 0; i < n; i += 4) {
            uint64_t r = rng.next();
            for (size_t j = 0; j < 4 && i + j < n; ++j) {
                float u = static_cast<float>((r >> (16 * j)) & 0xffff) / 32767.5f - 1.0f;
                buf[i + j] = bf16(u * amplitude);
            }
        }
        out.write(reinterpret_cast<const char*>(buf.data()), static_cast<std::streamsize>(n * 2));
        done += n;
    }
}

void writeConstBf16(std::ofstream& out, size_t count, float value) {
    std::vector<uint16_t> buf(count, bf16(value));
    out.write(reinterpret_cast<const char*>(buf.data()), static_cast<std::streamsize>(count * 2));
}

void writeRandomBytes(std::ofstream& out, Rng& rng, size_t bytes) {
    std::vector<uint64_t> buf(1 << 15);
    for (size_t done = 0; done < bytes;) {
        // Writes in blocks of up to 256 KiB. The last block writes only its n bytes, even when
        // that ends part-way through a drawn word.
        size_t n = std::min(buf.size() * 8, bytes - done);
        for (size_t i = 0; i < (n + 7) / 8; ++i) buf[i] = rng.next();
        out.write(reinterpret_cast<const char*>(buf.data()), static_cast<std::streamsize>(n));
        done += n;
    }
}

// Collects tensors in the order they are added; nothing touches the disk until write, which must
// come after every add.
class Builder {
public:
    void bf16Matrix(const std::string& name, std::vector<int64_t> shape, int inputs) {
        size_t n = 1;
        for (auto d : shape) n *= static_cast<size_t>(d);
        // Uniform values in [-amp, amp] with amp = sqrt(3 / inputs) have a variance of 1 / inputs.
        // For example, 1024 inputs give amp ≈ 0.054.
        const float amp = std::sqrt(3.0f / static_cast<float>(inputs));
        add(name, "BF16", shape, n * 2, [n, amp](std::ofstream& o, Rng& r) { writeRandomBf16(o, r, n, amp); });
    }
    void bf16Const(const std::string& name, int64_t size, float value) {
        add(name, "BF16", {size}, static_cast<size_t>(size) * 2,
            [size, value](std::ofstream& o, Rng&) { writeConstBf16(o, static_cast<size_t>(size), value); });
    }
    void linear(const std::string& prefix, int out, int in, bool bias) {
        bf16Matrix(prefix + ".weight", {out, in}, in);
        if (bias) bf16Const(prefix + ".bias", out, 0.0f);
    }
    void quantized(const std::string& prefix, int out, int in, int bits) {
        const int group = 64;
        // Each 32-bit word holds 32 / bits codes. For example, 1024 inputs at 4 bits pack into 128
        // words per row.
        const size_t packed = static_cast<size_t>(in) * bits / 32;
        add(prefix + ".weight", "U32", {out, static_cast<int64_t>(packed)}, packed * 4 * out,
            [packed, out](std::ofstream& o, Rng& r) { writeRandomBytes(o, r, packed * 4 * out); });
        // Codes uniform in [0, 2^bits): value = scale * q + bias uniform in [-a, a].
        const float a = std::sqrt(3.0f / static_cast<float>(in));
        // With every bias at -a, codes 0 and 2^bits - 1 decode to -a and a. For example, 4 bits
        // give a scale of 2a / 15.
        const float scale = 2 * a / static_cast<float>((1 << bits) - 1);
        // There are in / 64 groups per row; every input width passed here is a multiple of 64.
        const int64_t groups = in / group;
        add(prefix + ".scales", "BF16", {out, groups}, static_cast<size_t>(out) * groups * 2,
            [out, groups, scale](std::ofstream& o, Rng&) {
                writeConstBf16(o, static_cast<size_t>(out) * groups, scale);
            });
        add(prefix + ".biases", "BF16", {out, groups}, static_cast<size_t>(out) * groups * 2,
            [out, groups, a](std::ofstream& o, Rng&) { writeConstBf16(o, static_cast<size_t>(out) * groups, -a); });
    }

    size_t write(const std::string& path) {
        json header = json::object();
        size_t offset = 0;
        for (auto& p : items_) {
            // Offsets count from the end of the header text and follow insertion order, the same
            // order in which the data loop writes.
            header[p.name] = {{"dtype", p.dtype}, {"shape", p.shape}, {"data_offsets", {offset, offset + p.bytes}}};
            offset += p.bytes;
        }
        header["__metadata__"] = {{"format", "mlx"}};
        std::string text = header.dump();
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        uint64_t len = text.size();
        // The header length goes first, as 8 bytes in the machine's byte order, followed by the
        // JSON text and then the tensors.
        out.write(reinterpret_cast<const char*>(&len), 8);
        out << text;
        // One generator runs through all the tensors in order, so the same item list gives the
        // same bytes on every run.
        Rng rng{0x9e3779b97f4a7c15ull};
        for (auto& p : items_) p.write(out, rng);
        // The stream is checked once, after all the writes. The size returned is the length field
        // plus the header plus the data.
        if (!out) throw std::runtime_error("cannot write " + path);
        return 8 + text.size() + offset;
    }

    void add(std::string name, std::string dtype, std::vector<int64_t> shape, size_t bytes,
             std::function<void(std::ofstream&, Rng&)> w) {
        items_.push_back({std::move(name), std::move(dtype), std::move(shape), bytes, std::move(w)});
    }

private:
    std::vector<Pending> items_;
};

// Writes the same widths the tensors are built with; for example, 480 here matches the channel
// count of the audio convolutions.
json configFor(const Dims& d, int bits) {
    json audio = {{"d_model", d.dModel},
                  {"encoder_layers", d.encLayers},
                  {"encoder_attention_heads", d.encHeads},
                  {"encoder_ffn_dim", d.encFfn},
                  {"output_dim", d.hidden},
                  {"downsample_hidden_size", 480},
                  {"num_mel_bins", 128},
                  {"n_window", 50},
                  {"n_window_infer", 800},
                  {"max_source_positions", 1500},
                  {"activation_function", "gelu"},
                  {"scale_embedding", false},
                  {"model_type", "qwen3_asr_audio_encoder"}};
    // The text model's layer count, heads, head width and vocabulary size are the same for both
    // sizes; only the hidden and intermediate widths come from Dims.
    json text = {{"hidden_size", d.hidden},     {"num_hidden_layers", 28}, {"num_attention_heads", 16},
                 {"num_key_value_heads", 8},    {"head_dim", 128},         {"intermediate_size", d.intermediate},
                 {"vocab_size", 151936},        {"rms_norm_eps", 1e-6},    {"rope_theta", 1000000},
                 {"tie_word_embeddings", true}, {"hidden_act", "silu"},    {"model_type", "qwen3"}};
    // The quantization block goes under both keys, with the group size of 64 that quantized and
    // plantedQuantized use.
    json q = {{"group_size", 64}, {"bits", bits}, {"mode", "affine"}};
    return {{"architectures", {"Qwen3ASRForConditionalGeneration"}},
            {"model_type", "qwen3_asr"},
            {"quantization", q},
            {"quantization_config", q},
            {"support_languages", {"Chinese", "English"}},
            {"thinker_config",
             {{"audio_config", audio},
              {"text_config", text},
              {"audio_token_id", 151676},
              {"audio_start_token_id", 151669},
              {"audio_end_token_id", 151670}}}};
}

// The byte-level alphabet of the Qwen tokenizer: printable bytes stand for themselves, the rest
// for the code points from 256 on, in byte order.
std::string byteToken(int b) {
    // Bytes 33–126, 161–172 and 174–255 map to themselves. The other bytes take code points from
    // 256 on, by their rank among the non-printable bytes. For example, byte 0 becomes 256 and
    // byte 32 (space) becomes 288.
    const bool printable = (b >= 33 && b <= 126) || (b >= 161 && b <= 172) || (b >= 174 && b <= 255);
    char32_t cp = static_cast<char32_t>(b);
    if (!printable) {
        int next = 0;
        for (int c = 0; c < b; ++c)
            if (!((c >= 33 && c <= 126) || (c >= 161 && c <= 172) || (c >= 174 && c <= 255))) ++next;
        cp = static_cast<char32_t>(256 + next);
    }
    std::string out;
    // There are 68 non-printable bytes, so every code point is at most 323, and one or two UTF-8
    // bytes are enough.
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
    return out;
}

// A tokenizer of the real one's shape, written from nothing so the benchmark needs no files
// beside the checkout: the 256 byte tokens, merges that make the prompt's words ("system",
// "user", "assistant", "language", "English") one token each as in the real vocabulary, filler
// tokens and merges up to the real vocabulary's size, and the real control tokens at their ids.
json writeSyntheticTokenizer(const std::string& folder) {
    json vocab = json::object();
    int next = 0;
    // Ids 0–255 go to the byte tokens in byte order, so a byte's id equals its value.
    for (int b = 0; b < 256; ++b) vocab[byteToken(b)] = next++;
    std::string merges = "#version: 0.2\n";
    for (const char* word : {"system", "user", "assistant", "language", "English"}) {
        const std::string w = word;
        std::string prefix(1, w[0]);
        for (size_t i = 1; i < w.size(); ++i) {
            // Each word is merged left to right, one letter at a time. For example, "user" adds
            // the merges "u s", "us e" and "use r", and the tokens us, use and user.
            merges += prefix + " " + std::string(1, w[i]) + "\n";
            prefix += w[i];
            if (!vocab.contains(prefix)) vocab[prefix] = next++;
        }
    }
    // Filler: every string of two and more letters from a to j, each the merge of its prefix and
    // its last letter, so loading parses as many merges as the real tokenizer holds.
    std::vector<std::string> level{"a", "b", "c", "d", "e", "f", "g", "h", "i", "j"};
    // The filler grows one length at a time: all two-letter strings over a–j, then three-letter
    // ones, and so on. It stops as soon as the next id would be 151643, the first id given to the
    // control tokens below.
    while (next < 151643) {
        std::vector<std::string> longer;
        for (const std::string& prefix : level)
            for (char c = 'a'; c <= 'j' && next < 151643; ++c) {
                std::string t = prefix + c;
                if (vocab.contains(t)) continue;
                merges += prefix + " " + std::string(1, c) + "\n";
                vocab[t] = next++;
                longer.push_back(std::move(t));
            }
        level = std::move(longer);
    }
    json added = json::object();
    // Every added token is registered under added_tokens_decoder by its id; only <asr_text> is not
    // marked special.
    auto add = [&](int id, const std::string& content, bool special) {
        added[std::to_string(id)] = {{"content", content}, {"lstrip", false},      {"normalized", false},
                                     {"rstrip", false},    {"single_word", false}, {"special", special}};
    };
    add(151643, "<|endoftext|>", true);
    add(151644, "<|im_start|>", true);
    add(151645, "<|im_end|>", true);
    add(151669, "<|audio_start|>", true);
    add(151670, "<|audio_end|>", true);
    add(151676, "<|audio_pad|>", true);
    add(151704, "<asr_text>", false);
    const json config = {
        {"add_bos_token", false}, {"add_prefix_space", false},           {"added_tokens_decoder", added},
        {"bos_token", nullptr},   {"eos_token", "<|im_end|>"},           {"pad_token", "<|endoftext|>"},
        {"errors", "replace"},    {"tokenizer_class", "Qwen2Tokenizer"}, {"unk_token", nullptr}};
    // The vocabulary is returned so that writePlantedChainModel can look up the ids of the prompt
    // words and the filler tokens.
    std::ofstream(fs::path(folder) / "vocab.json") << vocab.dump();
    std::ofstream(fs::path(folder) / "merges.txt") << merges;
    std::ofstream(fs::path(folder) / "tokenizer_config.json") << config.dump(2);
    return vocab;
}

// The audio encoder up to its last projection (proj2), which each model writes its own way.
void addAudioTowerBeforeProj2(Builder& b, const Dims& d) {
    // Biases and norm shifts are zero and norm weights are one, so only the random matrices carry
    // values.
    const std::string a = "audio_tower.";
    // Convolution weights are stored output channels first and input channels last. The fan-in
    // passed is the kernel area times the input channels, for example 9 × 480 for the later
    // convolutions.
    b.bf16Matrix(a + "conv2d1.weight", {480, 3, 3, 1}, 9);
    b.bf16Const(a + "conv2d1.bias", 480, 0.0f);
    for (const char* c : {"conv2d2", "conv2d3"}) {
        b.bf16Matrix(a + c + ".weight", {480, 3, 3, 480}, 9 * 480);
        b.bf16Const(a + c + ".bias", 480, 0.0f);
    }
    b.bf16Matrix(a + "conv_out.weight", {d.dModel, 7680}, 7680);
    for (int i = 0; i < d.encLayers; ++i) {
        const std::string l = a + "layers." + std::to_string(i) + ".";
        for (const char* p : {"q_proj", "k_proj", "v_proj", "out_proj"})
            b.linear(l + "self_attn." + p, d.dModel, d.dModel, true);
        for (const char* n : {"self_attn_layer_norm", "final_layer_norm"}) {
            b.bf16Const(l + n + ".weight", d.dModel, 1.0f);
            b.bf16Const(l + n + ".bias", d.dModel, 0.0f);
        }
        b.linear(l + "fc1", d.encFfn, d.dModel, true);
        b.linear(l + "fc2", d.dModel, d.encFfn, true);
    }
    b.bf16Const(a + "ln_post.weight", d.dModel, 1.0f);
    b.bf16Const(a + "ln_post.bias", d.dModel, 0.0f);
    b.linear(a + "proj1", d.dModel, d.dModel, true);
}

} // namespace

std::string SyntheticModelSpec::name() const {
    // For example, small06B at 4 bits is named "0.6B-4bit"; any other size reads as 1.7B.
    return std::string(size == ModelSize::small06B ? "0.6B" : "1.7B") + "-" + std::to_string(bits) + "bit";
}

size_t writeSyntheticModel(const SyntheticModelSpec& spec, const std::string& folder, const std::string& tokenizerDir) {
    const Dims d = dimsOf(spec.size);
    // Missing parent folders are created, and files already in the folder are overwritten.
    fs::create_directories(folder);
    Builder b;
    const std::string a = "audio_tower.";
    addAudioTowerBeforeProj2(b, d);
    // proj2 maps the encoder width to the text model's hidden width, here with random weights and
    // a zero bias.
    b.linear(a + "proj2", d.hidden, d.dModel, true);

    b.quantized("model.embed_tokens", 151936, d.hidden, spec.bits);
    for (int i = 0; i < 28; ++i) {
        const std::string l = "model.layers." + std::to_string(i) + ".";
        b.bf16Const(l + "input_layernorm.weight", d.hidden, 1.0f);
        b.bf16Const(l + "post_attention_layernorm.weight", d.hidden, 1.0f);
        b.bf16Const(l + "self_attn.q_norm.weight", 128, 1.0f);
        b.bf16Const(l + "self_attn.k_norm.weight", 128, 1.0f);
        // The query width 2048 and the key and value width 1024 are fixed. They match the 16 and 8
        // heads of 128 that configFor declares.
        b.quantized(l + "self_attn.q_proj", 2048, d.hidden, spec.bits);
        b.quantized(l + "self_attn.k_proj", 1024, d.hidden, spec.bits);
        b.quantized(l + "self_attn.v_proj", 1024, d.hidden, spec.bits);
        b.quantized(l + "self_attn.o_proj", d.hidden, 2048, spec.bits);
        b.quantized(l + "mlp.gate_proj", d.intermediate, d.hidden, spec.bits);
        b.quantized(l + "mlp.up_proj", d.intermediate, d.hidden, spec.bits);
        b.quantized(l + "mlp.down_proj", d.hidden, d.intermediate, spec.bits);
    }
    b.bf16Const("model.norm.weight", d.hidden, 1.0f);
    size_t bytes = b.write((fs::path(folder) / "model.safetensors").string());

    std::ofstream(fs::path(folder) / "config.json") << configFor(d, spec.bits).dump(2);
    // Without a tokenizer folder, a synthetic tokenizer is written. Otherwise its three files are
    // copied, and copy_file throws when one is missing.
    if (tokenizerDir.empty()) {
        writeSyntheticTokenizer(folder);
    } else {
        for (const char* f : {"vocab.json", "merges.txt", "tokenizer_config.json"})
            fs::copy_file(fs::path(tokenizerDir) / f, fs::path(folder) / f, fs::copy_options::overwrite_existing);
    }
    return bytes;
}

namespace {

// Widens exactly: the bf16 bits become the top half of a float whose low bits are zero.
float fromBf16(uint16_t h) {
    const uint32_t b = static_cast<uint32_t>(h) << 16;
    float f;
    std::memcpy(&f, &b, 4);
    return f;
}

// The non-zero entries of a planted matrix, by row: column -> value. Within a group of 64 columns
// the entries share one sign, so zero stays exact (bias 0, the scale carrying the sign).
using SparseRows = std::map<int, std::map<int, float>>;

// An MLX affine-quantized matrix [out, in] whose rows are planted (SparseRows), random from column
// `randomFrom` on (rows where randomRow holds), or zero.
void plantedQuantized(Builder& b, const std::string& prefix, int out, int in, int bits, SparseRows rows,
                      std::function<bool(int)> randomRow = {}, int randomFrom = 0) {
    // rowBytes is the packed size of one row and groupBytes that of one 64-column group. For
    // example, 1024 columns at 4 bits give 512 and 32 bytes.
    const int group = 64, groups = in / group;
    const size_t rowBytes = static_cast<size_t>(in) * bits / 8, groupBytes = static_cast<size_t>(group) * bits / 8;
    const float amp = std::sqrt(3.0f / static_cast<float>(in));
    const int levels = (1 << bits) - 1;
    auto shared = std::make_shared<SparseRows>(std::move(rows));
    // A group is random only when the caller gave randomRow, it holds for the row, and the group
    // starts at or past randomFrom. For example, a randomFrom of 256 leaves groups 0–3 to the
    // plant.
    auto isRandom = [randomRow, randomFrom](int r, int g) { return randomRow && randomRow(r) && g * 64 >= randomFrom; };
    // Per group: the scale (bf16) and the codes of its planted entries.
    auto groupScale = [shared, levels](int r, int g) -> float {
        auto it = shared->find(r);
        if (it == shared->end()) return 0.0f;
        float edge = 0;
        // The scale is the group's largest-magnitude entry divided by the top code. It is rounded
        // through bf16, so the codes below are computed with exactly the scale that is stored.
        for (auto e = it->second.lower_bound(g * 64); e != it->second.end() && e->first < (g + 1) * 64; ++e)
            if (std::fabs(e->second) > std::fabs(edge)) edge = e->second;
        return fromBf16(bf16(edge / static_cast<float>(levels)));
    };
    b.add(prefix + ".weight", "U32", {out, static_cast<int64_t>(rowBytes / 4)}, rowBytes * out,
          [=](std::ofstream& o, Rng& rng) {
              std::vector<uint8_t> row(rowBytes);
              for (int r = 0; r < out; ++r) {
                  std::fill(row.begin(), row.end(), 0);
                  auto it = shared->find(r);
                  for (int g = 0; g < groups; ++g) {
                      uint8_t* at = row.data() + g * groupBytes;
                      if (isRandom(r, g)) {
                          for (size_t i = 0; i < groupBytes; i += 8) {
                              const uint64_t v = rng.next();
                              std::memcpy(at + i, &v, std::min<size_t>(8, groupBytes - i));
                          }
                          continue;
                      }
                      // Rows with no planted entries stay all zero; with a zero scale and a zero
                      // bias they decode to exactly 0.
                      if (it == shared->end()) continue;
                      const float scale = groupScale(r, g);
                      if (scale == 0.0f) continue;
                      for (auto e = it->second.lower_bound(g * 64); e != it->second.end() && e->first < (g + 1) * 64;
                           ++e) {
                          // The code is entry / scale, rounded. Entries in a group share the sign
                          // of the scale, so the largest one gets the top code and the others fall
                          // in between.
                          const int q = std::clamp(static_cast<int>(std::lround(e->second / scale)), 0, levels);
                          // Codes are packed low bit first, starting at bit (column in group) ×
                          // bits. For example, column 3 at 4 bits sets bits 12–15, which is the
                          // high nibble of the group's byte 1.
                          const size_t bit = static_cast<size_t>(e->first - g * 64) * bits;
                          for (int k = 0; k < bits; ++k)
                              if (q >> k & 1) at[(bit + k) / 8] |= static_cast<uint8_t>(1u << ((bit + k) % 8));
                      }
                  }
                  o.write(reinterpret_cast<const char*>(row.data()), static_cast<std::streamsize>(rowBytes));
              }
          });
    // Random groups use the same scale and bias as quantized, so their codes decode across [-amp,
    // amp].
    const float randomScale = 2 * amp / static_cast<float>(levels);
    b.add(prefix + ".scales", "BF16", {out, groups}, static_cast<size_t>(out) * groups * 2,
          [=](std::ofstream& o, Rng&) {
              std::vector<uint16_t> row(static_cast<size_t>(groups));
              for (int r = 0; r < out; ++r) {
                  for (int g = 0; g < groups; ++g) row[g] = bf16(isRandom(r, g) ? randomScale : groupScale(r, g));
                  o.write(reinterpret_cast<const char*>(row.data()), static_cast<std::streamsize>(groups * 2));
              }
          });
    b.add(prefix + ".biases", "BF16", {out, groups}, static_cast<size_t>(out) * groups * 2,
          [=](std::ofstream& o, Rng&) {
              std::vector<uint16_t> row(static_cast<size_t>(groups));
              for (int r = 0; r < out; ++r) {
                  // Planted groups keep a bias of 0, so an entry decodes to its code times the
                  // scale.
                  for (int g = 0; g < groups; ++g) row[g] = bf16(isRandom(r, g) ? -amp : 0.0f);
                  o.write(reinterpret_cast<const char*>(row.data()), static_cast<std::streamsize>(groups * 2));
              }
          });
}

} // namespace

size_t writePlantedChainModel(const SyntheticModelSpec& spec, const std::string& folder, double wordsPerSecond) {
    const Dims d = dimsOf(spec.size);
    const int H = d.hidden, I = d.intermediate;
    fs::create_directories(folder);
    // The tokenizer is written first because the chain needs its ids.
    const json vocab = writeSyntheticTokenizer(folder);

    // The residual's planted directions: the chain's tokens one each (the header's four, then the
    // words), the prompt's last token, the stop token, the audio and word markers and the two
    // counts; every other token is random in the dimensions from 256 on.
    constexpr int kWords = 176;
    constexpr int dimNewline = 180, dimStop = 181, dimAudio = 182, dimWord = 183, dimWordCount = 184,
                  dimAudioCount = 192, randomFrom = 256;
    // The chain opens with the ids of "language", the space byte (id 32), "English" and
    // <asr_text>. The first 176 filler tokens of three or more letters follow, in key order,
    // because the JSON object is sorted by key.
    std::vector<int> chain = {vocab.at("language").get<int>(), ' ', vocab.at("English").get<int>(), 151704};
    for (auto it = vocab.begin(); it != vocab.end() && static_cast<int>(chain.size()) < 4 + kWords; ++it)
        if (it.key().size() >= 3 && it.key().find_first_not_of("abcdefghij") == std::string::npos)
            chain.push_back(it.value().get<int>());
    std::map<int, int> dimOf; // token id -> its planted dimension
    // A chain token's planted dimension is its position in the chain: 0–3 for the header and 4–179
    // for the words, so dimNewline comes right after them.
    for (size_t i = 0; i < chain.size(); ++i) dimOf[chain[i]] = static_cast<int>(i);
    // The line-feed byte has id 10. 151645 is <|im_end|>, which the tokenizer declares as eos.
    dimOf['\n'] = dimNewline;
    dimOf[151645] = dimStop;

    constexpr float V = 1.0f, W = 0.25f;
    SparseRows embedding;
    // A planted embedding row holds V in its own dimension; word tokens also carry W in the word
    // marker.
    for (auto [id, dim] : dimOf) embedding[id][dim] = V;
    for (size_t i = 4; i < chain.size(); ++i) embedding[chain[i]][dimWord] = W;

    Builder b;
    const std::string a = "audio_tower.";
    addAudioTowerBeforeProj2(b, d);
    // Every audio token comes out as the audio marker.
    const size_t proj2 = static_cast<size_t>(H) * d.dModel;
    // proj2's weights are zero and its bias is 1 only at dimAudio, so every audio position enters
    // the text model as that one-hot marker.
    b.add(a + "proj2.weight", "BF16", {H, d.dModel}, proj2 * 2,
          [proj2](std::ofstream& o, Rng&) { writeConstBf16(o, proj2, 0.0f); });
    b.add(a + "proj2.bias", "BF16", {H}, static_cast<size_t>(H) * 2, [H](std::ofstream& o, Rng&) {
        std::vector<uint16_t> v(static_cast<size_t>(H), bf16(0.0f));
        v[dimAudio] = bf16(1.0f);
        o.write(reinterpret_cast<const char*>(v.data()), static_cast<std::streamsize>(v.size() * 2));
    });

    plantedQuantized(
        b, "model.embed_tokens", 151936, H, spec.bits, embedding, [&dimOf](int r) { return !dimOf.count(r); },
        randomFrom);

    // Layer 0. Attention: zero queries and keys attend evenly over every position so far; value 0
    // of the first head is 1 on audio positions, value 1 is 1 on word positions, so the output
    // holds the fractions A/N and G/N of audio and word positions among the N so far.
    const float sqrtH = std::sqrt(static_cast<float>(H));
    SparseRows v, o;
    // After the RMS input norm, a one-hot row holds sqrt(H) in its dimension. For example, H =
    // 1024 gives 32, and the weight 1/32 brings the value back to 1.
    v[0][dimAudio] = 1.0f / sqrtH; // the input norm makes an audio row sqrt(H) in its marker
    // A word row (V, W) normalizes to W·sqrt(H) / sqrt(V² + W²) in dimWord, so this weight makes
    // value 1 exactly 1 on word rows.
    v[1][dimWord] = std::sqrt(V * V + W * W) / (W * sqrtH);
    // o copies the two head-0 values into the count dimensions of the residual.
    o[dimAudioCount][0] = 1.0f;
    o[dimWordCount][1] = 1.0f;
    // Feed-forward: one neuron per chain token pushes the residual towards the next token; one
    // more pushes it towards the stop token once the words reach wordsPerSecond per second of
    // audio (13 audio tokens a second): G - r A > 0.
    SparseRows gate, up, down;
    const float kBigram = 0.3f, kPush = 0.085f, kStop = 500.0f, kStopPush = 0.15f;
    // r converts words per second into words per audio token. For example, 2.6 words a second
    // gives 0.2.
    const float r = static_cast<float>(wordsPerSecond / 13.0);
    int n = 0;
    for (size_t i = 0; i + 1 < chain.size(); ++i, ++n) {
        // Neuron n reads chain dimension i through both gate and up, and writes kPush into
        // dimension i + 1, the next token's. The loop leaves n one past the last of these neurons.
        gate[n][static_cast<int>(i)] = up[n][static_cast<int>(i)] = kBigram;
        down[static_cast<int>(i) + 1][n] = kPush;
    }
    gate[n][dimNewline] = up[n][dimNewline] = kBigram; // the prompt's last token starts the chain
    down[0][n] = kPush;
    ++n;
    // The stop neuron reads kStop·(G/N − r·A/N). For example, with r = 0.2 and 130 audio
    // positions, it turns positive once there are more than 26 word positions.
    gate[n][dimWordCount] = up[n][dimWordCount] = kStop;
    gate[n][dimAudioCount] = up[n][dimAudioCount] = -kStop * r;
    // It writes into dimStop, the dimension of the stop token's embedding row.
    down[dimStop][n] = kStopPush;

    for (int i = 0; i < 28; ++i) {
        const std::string l = "model.layers." + std::to_string(i) + ".";
        b.bf16Const(l + "input_layernorm.weight", H, 1.0f);
        b.bf16Const(l + "post_attention_layernorm.weight", H, 1.0f);
        b.bf16Const(l + "self_attn.q_norm.weight", 128, 1.0f);
        b.bf16Const(l + "self_attn.k_norm.weight", 128, 1.0f);
        // Only layer 0 carries the plant. The other 27 layers get all-zero projections, so their
        // attention and feed-forward add nothing to the residual.
        const bool first = i == 0;
        plantedQuantized(b, l + "self_attn.q_proj", 2048, H, spec.bits, {});
        plantedQuantized(b, l + "self_attn.k_proj", 1024, H, spec.bits, {});
        plantedQuantized(b, l + "self_attn.v_proj", 1024, H, spec.bits, first ? v : SparseRows{});
        plantedQuantized(b, l + "self_attn.o_proj", H, 2048, spec.bits, first ? o : SparseRows{});
        plantedQuantized(b, l + "mlp.gate_proj", I, H, spec.bits, first ? gate : SparseRows{});
        plantedQuantized(b, l + "mlp.up_proj", I, H, spec.bits, first ? up : SparseRows{});
        plantedQuantized(b, l + "mlp.down_proj", H, I, spec.bits, first ? down : SparseRows{});
    }
    b.bf16Const("model.norm.weight", H, 1.0f);
    size_t bytes = b.write((fs::path(folder) / "model.safetensors").string());
    // Unlike writeSyntheticModel, no tokenizer folder is copied here, because the planted ids come
    // from the synthetic tokenizer.
    std::ofstream(fs::path(folder) / "config.json") << configFor(d, spec.bits).dump(2);
    return bytes;
}

} // namespace talvora::bench
