// Loading model folders: dequantization of the stored tensors, the flat config layout, and the
// errors a missing, malformed or damaged folder gives.
#include "FixtureData.h"
#include "ModelFolderEdits.h"

#include "asr/LinearWeight.h"
#include "asr/Safetensors.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

using namespace talvora::asr;
using namespace talvora::asr::testing;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

std::string loadError(const fs::path& folder) {
    try {
        Model::load(folder.string());
    } catch (const AsrError& e) {
        return e.what();
    }
    return "(loaded)";
}

} // namespace

// weights.json: bits, group size, codes, scales, biases and dequantized rows of every quantized
// tensor, as the engine reads them from the mapped file.
TEST(AsrModelLoader, DequantizationMatchesProbes) {
    for (const auto& name : fixtureModels()) {
        SCOPED_TRACE(name);
        SafetensorsArchive archive = SafetensorsArchive::openFolder(modelDir(name));
        json probes = readJson(fixtureDir() + "/expected/" + name + "/weights.json");
        for (auto& [tensor, p] : probes["tensors"].items()) {
            SCOPED_TRACE(tensor);
            const int rows = p["dequantized_shape"][0].get<int>(), cols = p["dequantized_shape"][1].get<int>();
            LinearWeight w = LinearWeight::fromArchive(archive, tensor, rows, cols, false);
            EXPECT_EQ(w.bits(), p["bits"].get<int>());
            EXPECT_EQ(w.groupSize(), p["group_size"].get<int>());
            auto codes = p["codes_row0_first16"].get<std::vector<uint32_t>>();
            for (size_t k = 0; k < codes.size(); ++k) EXPECT_EQ(w.code(0, static_cast<int>(k)), codes[k]);
            EXPECT_FLOAT_EQ(w.scale(0, 0), p["scale_row0_group0"].get<float>());
            EXPECT_FLOAT_EQ(w.groupBias(0, 0), p["bias_row0_group0"].get<float>());
            std::vector<float> row(static_cast<size_t>(cols));
            for (auto& [r, vals] : p["rows"].items()) {
                w.dequantizeRows(std::stoi(r), std::stoi(r) + 1, row.data());
                auto first8 = vals["first8"].get<std::vector<float>>();
                auto last8 = vals["last8"].get<std::vector<float>>();
                for (int i = 0; i < 8; ++i) {
                    EXPECT_NEAR(row[i], first8[i], 1e-6) << "row " << r;
                    EXPECT_NEAR(row[cols - 8 + i], last8[i], 1e-6) << "row " << r;
                }
            }
            if (rows <= 4096) {
                std::vector<float> all(static_cast<size_t>(rows) * cols);
                w.dequantizeRows(0, rows, all.data());
                double sum = 0;
                for (float v : all) sum += v;
                EXPECT_NEAR(sum, p["sum"].get<double>(), 1e-3 + 1e-6 * p["sum_abs"].get<double>());
            }
        }
        // bf16 convolution weight, stored [out, kH, kW, in].
        auto conv = probes["bf16"]["audio_tower.conv2d1.weight"];
        const TensorView& t = archive.get("audio_tower.conv2d1.weight");
        auto out0 = conv["out0"].get<std::vector<float>>();
        for (int i = 0; i < 9; ++i) EXPECT_FLOAT_EQ(loadBf16(t.data, i), out0[i]);
    }
}

// The flat config layout (audio_config / text_config at the top) loads the same model.
TEST(AsrModelLoader, FlatConfigLayoutLoadsTheSameModel) {
    TempDir dir;
    fs::path folder = copyModel(dir, "tiny-q8");
    json cfg = readJson((folder / "config.json").string());
    json flat = cfg["thinker_config"];
    flat["support_languages"] = cfg["support_languages"];
    writeFile(folder / "config.json", flat.dump(2));
    auto flatModel = Model::load(folder.string());
    const Model& nested = fixtureModel("tiny-q8");
    EXPECT_EQ(flatModel->config().text.hidden, 64);
    EXPECT_EQ(flatModel->config().audio.dModel, 128);
    KVCache a = flatModel->makeCache(), b = nested.makeCache();
    Logits la = flatModel->forwardTokens({151644, 8948, 198}, a);
    Logits lb = nested.forwardTokens({151644, 8948, 198}, b);
    EXPECT_EQ(la.data, lb.data);
}

TEST(AsrModelLoader, MissingPiecesAreNotFound) {
    TempDir dir;
    EXPECT_NE(loadError(dir.path / "absent").find("not found"), std::string::npos);

    fs::path noConfig = copyModel(dir, "tiny-q8");
    fs::remove(noConfig / "config.json");
    std::string e = loadError(noConfig);
    EXPECT_NE(e.find("not found"), std::string::npos) << e;
    EXPECT_NE(e.find("config.json"), std::string::npos) << e;

    TempDir dir2;
    fs::path noWeights = copyModel(dir2, "tiny-q4");
    fs::remove(noWeights / "model.safetensors");
    e = loadError(noWeights);
    EXPECT_NE(e.find("not found"), std::string::npos) << e;
    EXPECT_NE(e.find("safetensors"), std::string::npos) << e;

    TempDir dir3;
    fs::path noVocab = copyModel(dir3, "tiny-q4");
    fs::remove(noVocab / "vocab.json");
    e = loadError(noVocab);
    EXPECT_NE(e.find("not found"), std::string::npos) << e;
}

TEST(AsrModelLoader, MalformedFilesAreInvalid) {
    struct Case {
        const char* what;
        std::string configText;
        std::string weights;
    };
    std::string header = R"({"a":{"dtype":"F32","shape":[2],"data_offsets":[0,16]}})";
    std::string lenBytes(8, '\0');
    lenBytes[0] = static_cast<char>(header.size());
    const Case cases[] = {
        {"config not JSON", "{ nope", ""},
        {"config without text_config", R"({"thinker_config":{"audio_config":{}}})", ""},
        {"config with a zero layer count", "", ""},
        {"truncated safetensors", "", std::string("\x10\0\0", 3)},
        {"header length past the end", "", std::string("\xff\xff\0\0\0\0\0\0{}", 10)},
        {"offsets outside the file", "", lenBytes + header + std::string(8, '\0')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        fs::path folder = copyModel(dir, "tiny-q8");
        if (!c.configText.empty()) writeFile(folder / "config.json", c.configText);
        if (std::string(c.what) == "config with a zero layer count") {
            json cfg = readJson((folder / "config.json").string());
            cfg["thinker_config"]["text_config"]["num_hidden_layers"] = 0;
            writeFile(folder / "config.json", cfg.dump());
        }
        if (!c.weights.empty()) {
            fs::remove(folder / "model.safetensors");
            writeFile(folder / "model.safetensors", c.weights);
        }
        std::string e = loadError(folder);
        EXPECT_NE(e.find("invalid"), std::string::npos) << e;
    }
}

// Weights split over two files in any order are merged by name.
TEST(AsrModelLoader, TensorsMergedAcrossFiles) {
    auto tensorFile = [](const std::string& name, float value) {
        std::string header = "{\"" + name + "\":{\"dtype\":\"F32\",\"shape\":[1],\"data_offsets\":[0,4]}}";
        std::string bytes(8, '\0');
        bytes[0] = static_cast<char>(header.size());
        bytes += header;
        bytes.append(reinterpret_cast<const char*>(&value), 4);
        return bytes;
    };
    TempDir dir;
    writeFile(dir.path / "model-00002-of-00002.safetensors", tensorFile("b", 2.0f));
    writeFile(dir.path / "model-00001-of-00002.safetensors", tensorFile("a", 1.0f));
    SafetensorsArchive archive = SafetensorsArchive::openFolder(dir.path.string());
    EXPECT_EQ(loadVector(archive, "a", 1)[0], 1.0f);
    EXPECT_EQ(loadVector(archive, "b", 1)[0], 2.0f);
    try {
        archive.get("c");
        FAIL() << "no error";
    } catch (const AsrError& e) {
        EXPECT_EQ(e.kind(), AsrErrorKind::notFound);
    }
}

namespace {

// The message of a load that must fail as invalid or unsupported, never as a crash or a load.
std::string refusedLoad(const fs::path& folder) {
    try {
        Model::load(folder.string());
    } catch (const AsrError& e) {
        EXPECT_TRUE(e.kind() == AsrErrorKind::invalid || e.kind() == AsrErrorKind::unsupported) << e.what();
        return e.what();
    }
    return "(loaded)";
}

} // namespace

// Counts are integers in range, epsilon and theta positive finite numbers, windows ones the
// encoder can run, token ids inside the vocabulary: anything else is refused naming the field
// instead of being truncated (2^32 + 64 read as 64) or computed with.
TEST(AsrModelLoader, ConfigValuesOutOfRangeAreRefused) {
    struct Case {
        const char* pointer;
        json value;
    };
    const Case cases[] = {
        {"/thinker_config/text_config/hidden_size", 4294967360ull},
        {"/thinker_config/text_config/vocab_size", 6.7e44},
        {"/thinker_config/audio_config/encoder_layers", 2.5},
        {"/thinker_config/text_config/rms_norm_eps", -1e-6},
        {"/thinker_config/text_config/rms_norm_eps", 1e-60}, // zero as a float
        {"/thinker_config/text_config/rope_theta", -1000000},
        {"/thinker_config/text_config/rope_theta", "1000000"},
        {"/thinker_config/audio_config/n_window", 0},
        {"/thinker_config/audio_config/n_window_infer", 1600},
        {"/thinker_config/audio_config/n_window_infer", 300},
        {"/thinker_config/audio_token_id", 151936},
        {"/thinker_config/audio_start_token_id", -1},
        {"/thinker_config/audio_config/num_mel_bins", 136}, // the front end computes 128
    };
    TempDir dir;
    const fs::path folder = copyModel(dir, "tiny-q8");
    const json original = readJson((folder / "config.json").string());
    for (const auto& c : cases) {
        const std::string pointer = c.pointer;
        SCOPED_TRACE(pointer + " = " + c.value.dump());
        json cfg = original;
        cfg[json::json_pointer(pointer)] = c.value;
        writeFile(folder / "config.json", cfg.dump());
        const std::string e = refusedLoad(folder);
        EXPECT_NE(e.find(pointer.substr(pointer.rfind('/') + 1)), std::string::npos) << e;
    }
}

// A tensor with the right row and element counts but another layout (a convolution kernel in
// PyTorch's axis order, a matrix with an extra axis) would compute garbage: the whole shape
// must be the one the config implies.
TEST(AsrModelLoader, TensorShapesAreCheckedWhole) {
    struct Case {
        const char* tensor;
        std::vector<int64_t> shape;
        const char* expected;
    };
    const Case cases[] = {
        {"audio_tower.conv2d2.weight", {32, 32, 3, 3}, "expected [32, 3, 3, 32]"},
        {"audio_tower.conv2d1.weight", {32, 1, 3, 3}, "expected [32, 3, 3, 1]"},
        {"audio_tower.layers.0.fc1.weight", {256, 2, 64}, "expected [256, 128]"},
        {"audio_tower.ln_post.weight", {2, 64}, "expected [128]"},
        {"model.layers.1.self_attn.q_norm.weight", {1, 32}, "expected [32]"},
        {"model.layers.0.mlp.down_proj.biases", {64, 1, 2}, "expected [64, 2]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tensor);
        TempDir dir;
        const fs::path folder = copyModel(dir, "tiny-q8");
        editWeights(folder, [&](json& header, std::string&) { header[c.tensor]["shape"] = c.shape; });
        const std::string e = refusedLoad(folder);
        EXPECT_NE(e.find(c.tensor), std::string::npos) << e;
        EXPECT_NE(e.find(c.expected), std::string::npos) << e;
    }
}

// Norms, biases and quantization scales are checked for NaN and infinity at load.
TEST(AsrModelLoader, NonFiniteSmallTensorsAreRefused) {
    struct Case {
        const char* tensor;
        size_t index;
        uint16_t bits;
    };
    const Case cases[] = {
        {"audio_tower.layers.1.final_layer_norm.weight", 7, 0x7FC0},
        {"audio_tower.proj2.bias", 0, 0xFF80},
        {"model.layers.0.self_attn.q_norm.weight", 31, 0x7F80},
        {"model.layers.1.mlp.down_proj.scales", 5, 0x7FC0},
        {"model.embed_tokens.biases", 151935, 0x7F80},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tensor);
        TempDir dir;
        const fs::path folder = copyModel(dir, "tiny-q8");
        setBf16(folder, c.tensor, c.index, c.bits);
        const std::string e = refusedLoad(folder);
        EXPECT_NE(e.find(c.tensor), std::string::npos) << e;
        EXPECT_NE(e.find("NaN or infinite"), std::string::npos) << e;
    }
}

// A damaged large weight is not scanned at load: what it computes fails the recognition with a
// clear error instead of a transcript of garbage.
TEST(AsrModelLoader, DamagedLargeWeightsFailRecognition) {
    TempDir dir;
    const fs::path folder = copyModel(dir, "tiny-q8");
    setBf16(folder, "audio_tower.proj2.weight", 3, 0x7FC0);
    auto model = Model::load(folder.string());
    const std::vector<float> samples(16000, 0.01f);
    try {
        model->recognize(samples.data(), samples.size(), {});
        ADD_FAILURE() << "recognized with NaN weights";
    } catch (const AsrError& e) {
        EXPECT_EQ(e.kind(), AsrErrorKind::runtime);
        EXPECT_NE(std::string(e.what()).find("non-finite audio features"), std::string::npos) << e.what();
    }
    // Logits too: non-finite input positions give non-finite logits.
    Embeddings bad = model->embed({151644, 8948});
    bad.row(1)[0] = std::numeric_limits<float>::infinity();
    KVCache cache = model->makeCache();
    try {
        model->forward(bad, cache);
        ADD_FAILURE() << "forward gave logits for an infinite input";
    } catch (const AsrError& e) {
        EXPECT_NE(std::string(e.what()).find("non-finite logits"), std::string::npos) << e.what();
    }
}

// Token ids of the tokenizer files must name rows of the embedding: a stray huge id used to
// size the id tables after it (gigabytes), and an id just past the vocabulary had no row.
TEST(AsrModelLoader, TokenIdsBeyondTheVocabularyAreRefused) {
    auto withAddedToken = [](const std::string& configText, const std::string& id) {
        json cfg = json::parse(configText);
        cfg["added_tokens_decoder"][id] = {{"content", "<|stray|>"}, {"special", true}};
        return cfg.dump();
    };
    TempDir dir;
    const fs::path folder = copyModel(dir, "tiny-q8");
    const std::string vocab = readBytes(folder / "vocab.json"), tokConfig = readBytes(folder / "tokenizer_config.json");
    struct Case {
        const char* id;
        std::string vocab, tokConfig;
    };
    const Case cases[] = {
        {"50000000", vocab.substr(0, vocab.rfind('}')) + ",\"stray\":50000000}", tokConfig},
        {"999999999", vocab, withAddedToken(tokConfig, "999999999")},
        {"151936", vocab, withAddedToken(tokConfig, "151936")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        writeFile(folder / "vocab.json", c.vocab);
        writeFile(folder / "tokenizer_config.json", c.tokConfig);
        const std::string e = refusedLoad(folder);
        EXPECT_NE(e.find(std::string("token id ") + c.id), std::string::npos) << e;
    }
}

// Text files far larger than any published one are refused before they are read into memory.
TEST(AsrModelLoader, OversizedTextFilesAreRefused) {
    for (const char* file : {"config.json", "vocab.json", "merges.txt"}) {
        SCOPED_TRACE(file);
        TempDir dir;
        const fs::path folder = copyModel(dir, "tiny-q8");
        fs::resize_file(folder / file, 200u << 20); // sparse: costs no disk
        const std::string e = refusedLoad(folder);
        EXPECT_NE(e.find("larger than"), std::string::npos) << e;
    }
}

// Header entries that cannot describe their bytes: a shape whose element count overflows (it
// wraps to the byte count of an empty tensor), a dtype the format does not define.
TEST(Safetensors, HeadersThatCannotDescribeTheirDataAreRefused) {
    struct Case {
        const char* what;
        const char* entry;
        AsrErrorKind kind;
        const char* fragment;
    };
    const Case cases[] = {
        {"overflowing shape", R"({"dtype":"U8","shape":[8589934592,2147483648,4],"data_offsets":[0,0]})",
         AsrErrorKind::invalid, "too large"},
        {"unknown dtype", R"({"dtype":"Q4_K","shape":[4],"data_offsets":[0,4]})", AsrErrorKind::unsupported, "Q4_K"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string header = std::string(R"({"t":)") + c.entry + "}";
        std::string bytes(8, '\0');
        const uint64_t length = header.size();
        std::memcpy(bytes.data(), &length, 8);
        bytes += header + std::string(4, '\0');
        std::map<std::string, TensorView> out;
        try {
            parseSafetensors(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), "x.safetensors", out);
            ADD_FAILURE() << "accepted";
        } catch (const AsrError& e) {
            EXPECT_EQ(e.kind(), c.kind) << e.what();
            EXPECT_NE(std::string(e.what()).find(c.fragment), std::string::npos) << e.what();
        }
    }
}
