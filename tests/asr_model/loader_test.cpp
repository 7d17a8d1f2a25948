// Loading model folders: dequantization of the stored tensors, the flat config layout, and the
// errors a missing or malformed folder gives.
#include "FixtureData.h"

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

struct TempDir {
    fs::path path;
    TempDir() {
        char tmpl[] = "/tmp/talvora-asr-model-XXXXXX";
        path = mkdtemp(tmpl);
    }
    ~TempDir() { fs::remove_all(path); }
};

// A copy of a fixture model folder (weights symlinked) whose files a test may replace.
fs::path copyModel(const TempDir& dir, const std::string& name) {
    fs::path dst = dir.path / name;
    fs::create_directories(dst);
    for (auto& e : fs::directory_iterator(modelDir(name))) {
        if (e.path().extension() == ".safetensors") fs::create_symlink(e.path(), dst / e.path().filename());
        else fs::copy_file(e.path(), dst / e.path().filename());
    }
    return dst;
}

void writeFile(const fs::path& p, const std::string& bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << bytes;
}

std::string loadError(const fs::path& folder) {
    try {
        Model::load(folder.string());
    } catch (const AsrError& e) {
        return e.what();
    }
    return "(loaded)";
}

}  // namespace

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
    struct Case { const char* what; std::string configText; std::string weights; };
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
