// The application's voice-activity detector: setup from the resources, one value per chunk of any
// length, failed chunks, reset, and the log lines, against the Silero golden data.

#include "speech/VoiceActivityDetector.h"

#include "core/AppLogger.h"
#include "support/Harness.h"
#include "vad/ModelLocation.h"
#include "wavfile/WavFile.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>

using talvora::AppLogger;
using talvora::VoiceActivityDetector;
namespace vad = talvora::vad;
namespace fs = std::filesystem;

namespace {

// Golden data and audio sit in the harness fixtures' vad folder.
fs::path fixture(const std::string& name) { return talvora::test::fixturesDir() / "vad" / name; }
fs::path shippedResources() { return fs::path(TALVORA_SOURCE_DIR) / "resources"; }

// Where the JSON has a "reset" object, the array is taken from inside it; key picks which array.
std::vector<float> goldenWindows(const std::string& file, const char* key = "probabilities") {
    std::ifstream in(fixture(file));
    auto j = nlohmann::json::parse(in);
    if (j.contains("reset")) j = j["reset"];
    return j[key].get<std::vector<float>>();
}

std::vector<float> englishClip() { return talvora::wav::readSpeechWav(fixture("en_speech_16k.wav")).samples; }

// What a chunk spanning samples [begin, end) of a stream should report: the largest probability
// of the windows it completes, else the last window's before it (0 at the start).
float expectedForChunk(const std::vector<float>& windows, std::size_t begin, std::size_t end) {
    // Window indices touched, e.g. with windows of 512: [1000, 2000) gives first 1, last 3, so the
    // max of windows 1 and 2; [300, 600) gives windows[0]; [0, 300) completes none at the start,
    // so 0.
    const std::size_t first = begin / vad::windowSamples, last = end / vad::windowSamples; // [first, last)
    if (first == last) return first == 0 ? 0.0f : windows[first - 1];
    return *std::max_element(windows.begin() + first, windows.begin() + last);
}

// The lines the shared log gained since this object was made.
class LogWatch {
public:
    // Flushing first makes lines buffered before the watch count as earlier ones, so they fall
    // before start_.
    LogWatch() {
        AppLogger::shared().flush();
        start_ = size();
    }
    // Reopens the log on each call and reads only what lies past the offset taken at construction.
    std::vector<std::string> lines() const {
        AppLogger::shared().flush();
        std::ifstream in(AppLogger::shared().logURL());
        in.seekg(static_cast<std::streamoff>(start_));
        std::vector<std::string> out;
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }
    // Counts the new lines that contain the text anywhere.
    int count(const std::string& text) const {
        const auto l = lines();
        return static_cast<int>(
            std::count_if(l.begin(), l.end(), [&](const std::string& s) { return s.find(text) != std::string::npos; }));
    }

private:
    // A log that does not exist yet counts as size 0, so all its later lines are new.
    static std::uintmax_t size() {
        std::error_code ec;
        auto s = fs::file_size(AppLogger::shared().logURL(), ec);
        return ec ? 0 : s;
    }
    std::uintmax_t start_ = 0;
};

std::vector<float> chunkValues(VoiceActivityDetector& d, const std::vector<float>& samples, std::size_t chunk) {
    std::vector<std::future<float>> futures; // all queued at once: each reads the state the last one stored
    // The last chunk may be shorter than chunk.
    for (std::size_t at = 0; at < samples.size(); at += chunk)
        futures.push_back(
            d.process({samples.begin() + static_cast<std::ptrdiff_t>(at),
                       samples.begin() + static_cast<std::ptrdiff_t>(std::min(at + chunk, samples.size()))}));
    std::vector<float> out;
    // Futures are awaited in the order queued, so out[i] belongs to chunk i.
    for (auto& f : futures) out.push_back(f.get());
    return out;
}

} // namespace

TEST(VoiceActivityDetector, BeforeSetupAnswersZeroQuietlyAndResetDoesNothing) {
    LogWatch log;
    VoiceActivityDetector d({shippedResources()});
    EXPECT_EQ(d.process(std::vector<float>(4096, 0.5f)).get(), 0.0f);
    d.reset().get();
    EXPECT_EQ(d.manager(), nullptr);
    EXPECT_FALSE(d.state().has_value());
    EXPECT_TRUE(log.lines().empty());
}

TEST(VoiceActivityDetector, SetupFromTheResourcesAndOneValuePerChunkOfAnyLength) {
    const auto samples = englishClip();
    const auto windows = goldenWindows("en_speech_16k.vad.json");
    // 4096 is a whole number of 512-sample windows; 1000 and 300 are not, so windows straddle
    // chunks and a chunk may complete none.
    for (std::size_t chunk : {std::size_t{4096}, std::size_t{1000}, std::size_t{300}}) {
        LogWatch log;
        VoiceActivityDetector d({shippedResources()});
        d.setup().get();
        EXPECT_EQ(log.count("[INFO] VAD loaded from bundle"), 1);
        ASSERT_NE(d.manager(), nullptr);
        ASSERT_TRUE(d.state().has_value());
        // A fresh setup starts from the default stream state.
        EXPECT_EQ(d.state()->state(), vad::StreamState{});

        const auto values = chunkValues(d, samples, chunk);
        for (std::size_t i = 0; i < values.size(); ++i) {
            const std::size_t begin = i * chunk, end = std::min(begin + chunk, samples.size());
            ASSERT_NEAR(values[i], expectedForChunk(windows, begin, end), 1e-4) << "chunk " << chunk << " #" << i;
        }
        // The samples after the last whole window stay pending.
        EXPECT_EQ(d.state()->pendingSamples(), samples.size() % vad::windowSamples);
    }
}

TEST(VoiceActivityDetector, MissingOrUnloadableWeightsFailSetupWithoutFallback) {
    QTemporaryDir empty, broken;
    // A file at the model path that exists but holds plain text.
    fs::create_directories(fs::path(broken.path().toStdString()) / vad::modelSubfolder);
    std::ofstream(vad::modelPathIn(broken.path().toStdString()), std::ios::binary) << "not an onnx file";

    LogWatch log;
    VoiceActivityDetector missing({empty.path().toStdString()});
    try {
        missing.setup().get();
        FAIL() << "setup succeeded without weights";
    } catch (const vad::ModelFileError& e) {
        // A missing model is reported with "not found" in the message.
        EXPECT_NE(std::string(e.what()).find("not found"), std::string::npos) << e.what();
    }
    EXPECT_EQ(missing.manager(), nullptr);

    // A present but unloadable file is the error; the folder after it is not tried.
    VoiceActivityDetector unloadable({broken.path().toStdString(), shippedResources()});
    // The shipped folder after the broken one holds a good model, yet setup still throws.
    EXPECT_THROW(unloadable.setup().get(), vad::ModelFileError);
    EXPECT_EQ(unloadable.manager(), nullptr);
    // After a failed setup the detector answers 0, as before setup.
    EXPECT_EQ(unloadable.process(std::vector<float>(512, 0.0f)).get(), 0.0f);
    EXPECT_EQ(log.count("VAD loaded"), 0);
}

TEST(VoiceActivityDetector, AFailedChunkGivesZeroOneErrorLineAndKeepsTheStateBeforeIt) {
    const auto samples = englishClip();
    const auto windows = goldenWindows("en_speech_16k.vad.json");
    VoiceActivityDetector d({shippedResources()});
    d.setup().get();
    // The watch starts after setup, so the load line is not among its lines.
    LogWatch log;

    const std::size_t chunk = 4096;
    // A copy of chunk 5 with one NaN sample at index 17.
    std::vector<float> bad(samples.begin() + 5 * chunk, samples.begin() + 6 * chunk);
    bad[17] = std::nanf("");
    // Sixteen chunks of 4096; chunk 5 is offered twice, first in its bad copy.
    for (std::size_t i = 0; i * chunk < 16 * chunk; ++i) {
        const std::vector<float> part(samples.begin() + static_cast<std::ptrdiff_t>(i * chunk),
                                      samples.begin() + static_cast<std::ptrdiff_t>((i + 1) * chunk));
        if (i == 5) {
            EXPECT_EQ(d.process(bad).get(), 0.0f);
        }
        // The same chunks follow as if the failed one had never been offered.
        EXPECT_NEAR(d.process(part).get(), expectedForChunk(windows, i * chunk, (i + 1) * chunk), 1e-4) << i;
    }
    const auto errors = log.lines();
    // The only line logged is the error for the NaN chunk; the good chunks log nothing.
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find("[ERROR] VAD process error: non-finite sample"), std::string::npos) << errors[0];
}

TEST(VoiceActivityDetector, ResetStartsANewStreamWithTheSameNetwork) {
    const auto samples = englishClip();
    const auto afterReset = goldenWindows("start_and_reset.json", "probabilities_after_reset");
    VoiceActivityDetector d({shippedResources()});
    d.setup().get();
    const auto network = d.manager();

    // 60 windows of 512 are 30720 samples, ten chunks of 3072.
    const std::size_t chunk = 3072, resetAt = 60 * vad::windowSamples; // ten chunks, then the reset
    std::vector<std::future<float>> before;
    for (std::size_t at = 0; at < resetAt; at += chunk)
        before.push_back(d.process({samples.begin() + static_cast<std::ptrdiff_t>(at),
                                    samples.begin() + static_cast<std::ptrdiff_t>(at + chunk)}));
    // The reset is queued behind the ten chunks; its future is only waited for once all later
    // chunks are queued.
    auto resetDone = d.reset();
    // Half a window before the reset is dropped by it too.
    d.process(std::vector<float>(256, 0.3f));
    // The second reset also drops the 256 samples queued after the first one.
    d.reset();
    const std::vector<float> rest(samples.begin() + static_cast<std::ptrdiff_t>(resetAt), samples.end());
    // The rest is chunked from its own start, so the expected values are indexed from the reset.
    const auto values = chunkValues(d, rest, chunk);
    resetDone.get();
    // Reset keeps the same network object; only the stream starts over.
    EXPECT_EQ(d.manager(), network);
    for (std::size_t i = 0; i < values.size(); ++i) {
        const std::size_t begin = i * chunk, end = std::min(begin + chunk, rest.size());
        ASSERT_NEAR(values[i], expectedForChunk(afterReset, begin, end), 1e-4) << "chunk " << i;
    }

    // A second setup replaces the network and starts a fresh stream.
    d.setup().get();
    // A new network object after the second setup.
    EXPECT_NE(d.manager(), network);
    EXPECT_EQ(d.state()->state(), vad::StreamState{});
    EXPECT_EQ(d.state()->pendingSamples(), 0u);
}

TEST(VoiceActivityDetector, DefaultFoldersFindTheShippedWeights) {
    // The application's default folder list must reach the shipped model.
    const auto found = vad::findModel(VoiceActivityDetector::defaultResourceFolders());
    ASSERT_TRUE(found);
    EXPECT_TRUE(fs::exists(found->modelFile));
}
