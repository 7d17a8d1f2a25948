// Reading the weights out of the ONNX file and the probe's report.

#include "VadFixtures.h"

#include "vad/ModelLocation.h"
#include "vad/OnnxInitializers.h"
#include "vad/ProbeReport.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>

using namespace talvora::vad;

namespace {

// Reads the file byte for byte in binary mode; a file that cannot be opened gives an empty string
// rather than an error.
std::string fileBytes(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// mkdtemp replaces the XXXXXX in the template with a fresh unique name; the directory and
// everything in it are removed when the object goes out of scope.
struct TempDir {
    std::filesystem::path path;
    TempDir() {
        char tmpl[] = "/tmp/talvora-vad-XXXXXX";
        path = mkdtemp(tmpl);
    }
    ~TempDir() { std::filesystem::remove_all(path); }
};

// Builds the 44-byte header of a PCM WAV file: the RIFF header, a 16-byte fmt chunk and the data
// chunk's header. Each number is appended as its raw in-memory bytes.
std::string wavHeader(std::uint16_t format, std::uint16_t channels, std::uint32_t rate, std::uint16_t bits,
                      std::uint32_t dataBytes) {
    std::string h;
    auto u32 = [&](std::uint32_t v) { h.append(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&](std::uint16_t v) { h.append(reinterpret_cast<const char*>(&v), 2); };
    h += "RIFF";
    // The RIFF size counts everything after this field: "WAVE" (4) + fmt chunk (8 + 16) + data
    // header (8) = 36, plus the sample bytes.
    u32(36 + dataBytes);
    h += "WAVEfmt ";
    u32(16);
    u16(format);
    u16(channels);
    u32(rate);
    // Byte rate, e.g. 16000 Hz, 2 channels, 16 bits: 16000 * 2 * 16 / 8 = 64000; the block align
    // below is then 2 * 16 / 8 = 4.
    u32(rate * channels * bits / 8);
    u16(static_cast<std::uint16_t>(channels * bits / 8));
    u16(bits);
    h += "data";
    u32(dataBytes);
    return h;
}

} // namespace

// Besides the count, two shapes are checked; every other tensor only has to hold as many values as
// its dims imply.
TEST(OnnxInitializers, ReadsAllFifteenFloatTensorsWithTheirShapes) {
    const auto tensors = readOnnxFloatInitializers(vadtest::shippedModel());
    EXPECT_EQ(tensors.size(), 15u);
    EXPECT_EQ(tensors.at("model.stft.forward_basis_buffer").dims, (std::vector<std::int64_t>{258, 1, 256}));
    EXPECT_EQ(tensors.at("model.encoder.0.reparam_conv.weight").dims, (std::vector<std::int64_t>{128, 129, 3}));
    std::size_t trained = 0;
    for (const auto& [name, t] : tensors) {
        EXPECT_EQ(t.values.size(), t.elementCount()) << name;
        // The STFT basis buffer is left out of the sum, so 243585 counts only the other 14
        // tensors' values.
        if (name != "model.stft.forward_basis_buffer") trained += t.values.size();
    }
    EXPECT_EQ(trained, 243585u);
}

TEST(OnnxInitializers, DamagedFilesFailInsteadOfLoadingGarbage) {
    const std::string good = fileBytes(vadtest::shippedModel());
    // Cuts at 0 (empty), inside the first bytes, mid-file and just before the end; EXPECT_THROW
    // covers both calls, so the error may come from the reader or from fromInitializers.
    for (std::size_t cut : {std::size_t{0}, std::size_t{5}, std::size_t{1000}, good.size() / 2, good.size() - 3}) {
        const std::string bad = good.substr(0, cut);
        EXPECT_THROW(SileroModel::fromInitializers(readOnnxFloatInitializers(std::string_view(bad))), ModelFileError)
            << "cut at " << cut;
    }
    EXPECT_THROW(readOnnxFloatInitializers(std::filesystem::path("/nonexistent/model.onnx")), ModelFileError);

    // Each damage below starts from an intact copy and breaks one thing: a tensor gone, a shape
    // changed with its values left as they were, one value set to NaN.
    auto tensors = readOnnxFloatInitializers(vadtest::shippedModel());
    auto missing = tensors;
    missing.erase("model.decoder.rnn.weight_hh");
    EXPECT_THROW(SileroModel::fromInitializers(missing), ModelFileError);
    auto reshaped = tensors;
    reshaped["model.encoder.1.reparam_conv.bias"].dims = {32, 2};
    EXPECT_THROW(SileroModel::fromInitializers(reshaped), ModelFileError);
    auto nonFinite = tensors;
    nonFinite["model.decoder.rnn.bias_ih"].values[7] = std::nanf("");
    EXPECT_THROW(SileroModel::fromInitializers(nonFinite), ModelFileError);
}

TEST(OnnxInitializers, CorruptedBytesNeverReadOutOfBounds) {
    // Mostly the protobuf framing at the start, some anywhere: each either loads or throws.
    const std::string good = fileBytes(vadtest::shippedModel());
    // Fixed seed, so the same 400 corruptions run every time.
    std::mt19937 rng(1234);
    int rejected = 0;
    for (int i = 0; i < 400; ++i) {
        std::string bad = good;
        // One round in four may hit any byte of the file; the rest hit only the first 4096 bytes.
        const std::size_t span = i % 4 == 0 ? bad.size() : 4096;
        // Three random bytes are overwritten, and two of them may land on the same position.
        for (int k = 0; k < 3; ++k) bad[rng() % span] = static_cast<char>(rng());
        try {
            SileroModel::fromInitializers(readOnnxFloatInitializers(std::string_view(bad)));
        } catch (const ModelFileError&) {
            ++rejected;
        }
    }
    // Loads that succeed are allowed; the test asks only that each round ends in a load or a
    // ModelFileError and that at least one is rejected.
    EXPECT_GT(rejected, 0);
}

TEST(ModelLocation, FindsTheFirstResourceFolderHoldingTheModel) {
    TempDir empty;
    const std::filesystem::path shipped = std::filesystem::path(TALVORA_SOURCE_DIR) / "resources";
    // The empty folder comes first, so the shipped folder is found only by going on past it.
    auto found = findModel({empty.path, shipped});
    ASSERT_TRUE(found);
    EXPECT_EQ(found->resourceFolder, shipped);
    EXPECT_EQ(found->modelFile, vadtest::shippedModel());
    // An empty path in the list is no match either.
    EXPECT_FALSE(findModel({empty.path, {}}));
}

TEST(ProbeReport, ListsOneProbabilityPerWholeWindowLikeTheGoldenFiles) {
    for (const std::string name : {"en_speech_16k", "zh_speech_noise_16k"}) {
        const auto golden = vadtest::readJson(name + ".vad.json");
        const auto report = probeReport(vadtest::model(), vadtest::fixture(name + ".wav"));
        // Window counts must match exactly; the probabilities below within 1e-4 each.
        EXPECT_EQ(report["windows"], golden["windows"]);
        const auto got = report["probabilities"].get<std::vector<double>>();
        const auto want = golden["probabilities"].get<std::vector<double>>();
        ASSERT_EQ(got.size(), want.size());
        for (std::size_t i = 0; i < got.size(); ++i) ASSERT_NEAR(got[i], want[i], 1e-4) << name << " " << i;
    }

    TempDir dir;
    const auto stereo = dir.path / "stereo.wav";
    // Two channels with 4 data bytes, one 16-bit stereo frame; the probe must refuse it with
    // WavError.
    std::ofstream(stereo, std::ios::binary) << wavHeader(1, 2, 16000, 16, 4) << std::string(4, '\0');
    EXPECT_THROW(probeReport(vadtest::model(), stereo), talvora::wav::WavError);
    const auto rate = dir.path / "rate.wav";
    // Mono but at 48000 Hz, a rate other than the fixtures' 16 kHz; also refused.
    std::ofstream(rate, std::ios::binary) << wavHeader(1, 1, 48000, 16, 4) << std::string(4, '\0');
    EXPECT_THROW(probeReport(vadtest::model(), rate), talvora::wav::WavError);
}

TEST(ProbeTool, PrintsTheReportAsJson) {
    const auto tool = std::filesystem::path(TALVORA_BINARY_DIR) / "vad" / "tools" / "talvora-vad-probe";
    // Skipped, not failed, where the tool was not built.
    if (!std::filesystem::exists(tool)) GTEST_SKIP() << "talvora-vad-probe not built";
    const std::string command = tool.string() + " " + vadtest::fixture("zh_speech_noise_16k.wav").string();
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string out;
    char buf[4096];
    while (std::size_t n = fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
    // A zero status from pclose means the tool exited normally with code 0.
    ASSERT_EQ(pclose(pipe), 0);
    const auto report = nlohmann::json::parse(out);
    // The zh fixture gives 124 whole windows.
    EXPECT_EQ(report["probabilities"].size(), 124u);
}
