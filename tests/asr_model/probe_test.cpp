// The probe program, run as a subprocess: its JSON carries the fixtures' key names and numbers,
// and its tokenizer modes answer one JSON line per input line.
#include "FixtureData.h"
#include "ModelFolderEdits.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <unistd.h>

using namespace talvora::asr::testing;
using nlohmann::json;

namespace {

// Runs a shell command through popen and returns everything it wrote to standard output. Standard
// error is captured only if the command redirects it, and the exit status is dropped, so callers
// judge the run by its text alone. Comes back empty when popen fails.
std::string run(const std::string& command) {
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

// Wraps a path in single quotes so that spaces in it survive the shell.
std::string quote(const std::string& s) { return "'" + s + "'"; }

// Standard output and error of a command, and whether it exited with 0.
std::pair<std::string, bool> runStatus(const std::string& command) {
    std::string out;
    // Appending 2>&1 folds error messages into the captured text, which the failure tests search.
    FILE* p = popen((command + " 2>&1").c_str(), "r");
    if (!p) return {out, false};
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    // pclose returns the child's wait status, so only a normal exit with code 0 counts as success.
    return {out, pclose(p) == 0};
}

} // namespace

#ifdef TALVORA_ASR_PROBE
// Runs the probe on the 0.4 s noise clip with English forced and compares its JSON report with the
// stored reference. Shapes and ids must match exactly, while sums and norms get tolerances.
TEST(AsrProbe, ReportMatchesFixture) {
    const std::string cmd = std::string(TALVORA_ASR_PROBE) + " --model " + quote(modelDir("tiny-q8")) + " --wav " +
                            quote(clipWav("noise_0p4s")) + " --language English --max-tokens 24";
    json got = json::parse(run(cmd));
    json want = expected("tiny-q8", "noise_0p4s")["prompts"]["lang_en"];
    json melWant = readJson(fixtureDir() + "/expected/audio/noise_0p4s.json")["mel"];
    EXPECT_EQ(got["mel"]["shape"], melWant["shape"]);
    // The tolerance scales 2e-4 per value by the 128 bins times 40 frames, giving about 1.024 on
    // the total.
    EXPECT_NEAR(got["mel"]["sum"].get<double>(), melWant["sum"].get<double>(), 2e-4 * 128 * 40);
    EXPECT_EQ(got["mel"]["frame_sums"].size(), 40u);
    EXPECT_EQ(got["mel"]["bin_sums"].size(), 128u);
    // For this clip and model, the encoder output is expected as 5 rows of width 64, with one L2
    // norm per row.
    EXPECT_EQ(got["encoder"]["shape"], json::array({5, 64}));
    EXPECT_EQ(got["encoder"]["row_l2"].size(), 5u);
    EXPECT_EQ(got["prompt"]["ids"], want["prompt"]["ids"]);
    EXPECT_EQ(got["first_logits"]["top5_ids"], want["first_logits"]["top5_ids"]);
    // This is a relative tolerance of one part in ten thousand of the reference logit norm.
    EXPECT_NEAR(got["first_logits"]["l2"].get<double>(), want["first_logits"]["l2"].get<double>(),
                1e-4 * want["first_logits"]["l2"].get<double>());
    // This case stops on <|endoftext|>: the stop id ends the list.
    EXPECT_EQ(got["greedy"]["ids"], want["greedy"]["ids"]);
    EXPECT_EQ(got["greedy"]["ids"].back().get<int>(), 151643);
    EXPECT_TRUE(got["greedy"]["text"].is_string());
}

// Writes two JSON-quoted strings, one per line, to a temp file named after the process id so that
// parallel runs don't clash. The probe must then answer --tokenize with one JSON id array per
// input line.
TEST(AsrProbe, TokenizeAndDetokenizeLines) {
    namespace fs = std::filesystem;
    fs::path input = fs::temp_directory_path() / ("talvora-probe-" + std::to_string(::getpid()) + ".txt");
    { std::ofstream(input) << "\"language English<asr_text>\"\n\"Hello world\"\n"; }
    std::string out = run(std::string(TALVORA_ASR_PROBE) + " --tokenize " + quote(modelDir("tiny-q8")) + " < " +
                          quote(input.string()));
    std::istringstream lines(out);
    std::string l1, l2;
    std::getline(lines, l1);
    std::getline(lines, l2);
    // The header text with <asr_text> encodes to exactly three ids.
    EXPECT_EQ(json::parse(l1), json::array({11528, 6364, 151704}));
    json hello = json::parse(l2);
    ASSERT_TRUE(hello.is_array());

    {
        // The second round feeds the ids of "Hello world" back, plus objects that set
        // skip_special_tokens explicitly, to --detokenize.
        std::ofstream(input) << hello.dump() << "\n"
                             << R"({"ids": [151644, 11528, 151704], "skip_special_tokens": true})"
                             << "\n"
                             << R"({"ids": [151644], "skip_special_tokens": false})"
                             << "\n";
    }
    out = run(std::string(TALVORA_ASR_PROBE) + " --detokenize " + quote(modelDir("tiny-q8")) + " < " +
              quote(input.string()));
    std::istringstream back(out);
    std::string d1, d2, d3;
    std::getline(back, d1);
    std::getline(back, d2);
    std::getline(back, d3);
    EXPECT_EQ(json::parse(d1), "Hello world");
    // With skipping on, 151644 (which the third line shows decodes to <|im_start|>) is dropped,
    // yet <asr_text> is still decoded into the text.
    EXPECT_EQ(json::parse(d2), "language<asr_text>");
    EXPECT_EQ(json::parse(d3), "<|im_start|>");
    fs::remove(input);
}

// A damaged model fails the probe with a message; it used to print NaN logits and exit 0.
TEST(AsrProbe, DamagedWeightsFailWithMessage) {
    // Works on a copy, so the shared fixture model is left untouched.
    TempDir dir;
    const auto folder = copyModel(dir, "tiny-q8");
    // Overwrites the first bf16 value of one audio-tower weight. The probe must report non-finite
    // values and exit with a nonzero status.
    setBf16(folder, "audio_tower.layers.0.fc2.weight", 0, 0x7FC0);
    const auto [out, ok] = runStatus(std::string(TALVORA_ASR_PROBE) + " --model " + quote(folder.string()) + " --wav " +
                                     quote(clipWav("noise_0p4s")));
    EXPECT_FALSE(ok) << out;
    EXPECT_NE(out.find("non-finite"), std::string::npos) << out;
}

// Audio at another rate is refused, not recognized as if it were 16 kHz.
TEST(AsrProbe, RecordingsNotAt16kHzAreRefused) {
    TempDir dir;
    std::string wav = readBytes(clipWav("noise_0p4s"));
    const uint32_t rate = 44100;
    // memcpy writes the rate in host byte order, which matches the little-endian WAV field on a
    // little-endian machine.
    std::memcpy(wav.data() + 24, &rate, 4); // the fmt chunk's rate field of a plain 44-byte header
    writeFile(dir.path / "clip44k.wav", wav);
    const auto [out, ok] = runStatus(std::string(TALVORA_ASR_PROBE) + " --model " + quote(modelDir("tiny-q8")) +
                                     " --wav " + quote((dir.path / "clip44k.wav").string()));
    EXPECT_FALSE(ok) << out;
    EXPECT_NE(out.find("expected 16000 Hz mono, got 44100 Hz"), std::string::npos) << out;
}

// Goes through run with its own 2>&1, so only the message is checked here, not the exit status.
TEST(AsrProbe, MissingModelFailsWithMessage) {
    std::string out = run(std::string(TALVORA_ASR_PROBE) + " --model /nonexistent/model --wav " +
                          quote(clipWav("speech_3s")) + " 2>&1");
    EXPECT_NE(out.find("not found"), std::string::npos) << out;
}
#endif
