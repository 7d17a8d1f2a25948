// Live preview benchmark on the full-size synthetic 0.6B model (8-bit unless --bits 4).
//
//   talvora-bench-stream [--seconds 20] [--bits 8] [--keep DIR]
//
// Feeds the given length of audio in real time (0.25 s chunks, as capture delivers them) into a
// preview coordinator and prints, one line each with its target: the time from new audio to the
// updated preview (median and worst over the published previews), cycles started and published,
// and the last cycle run by finalize. Random weights never emit the stop token, so each cycle
// decodes a fixed 34 tokens, the length of a typical transcript of that much speech.
#include "SyntheticModel.h"

#include "speech/ASREngine.h"
#include "speech/CpuRecognitionModel.h"
#include "speech/StreamingASRCoordinator.h"
#include "wavfile/WavFile.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace talvora;
namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;

int main(int argc, char** argv) {
    double seconds = 20;
    int bits = 8;
    std::string keep;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--seconds" && i + 1 < argc)
            seconds = std::atof(argv[++i]);
        else if (a == "--bits" && i + 1 < argc)
            bits = std::atoi(argv[++i]);
        else if (a == "--keep" && i + 1 < argc)
            keep = argv[++i];
        else {
            std::fprintf(stderr, "usage: %s [--seconds S] [--bits 4|8] [--keep DIR]\n", argv[0]);
            return 2;
        }
    }
    fs::path dir = keep.empty() ? fs::temp_directory_path() / ("talvora-bench-stream-" + std::to_string(::getpid()))
                                : fs::path(keep);
    setenv("XDG_STATE_HOME", (dir / "state").c_str(), 1); // keep the bench's log lines out of the user's log
    bench::SyntheticModelSpec spec;
    spec.bits = bits;
    fs::path modelDir = dir / spec.name();
    if (!fs::exists(modelDir / "config.json")) {
        std::printf("writing synthetic %s model...\n", spec.name().c_str());
        bench::writeSyntheticModel(spec, modelDir.string(), "");
    }

    ASREngine engine([&](const std::string&) -> std::shared_ptr<RecognitionModel> {
        return CpuRecognitionModel::loadFolder(modelDir.string());
    });
    engine.loadModel("bench/" + spec.name()).get();

    // Speech-like input: the fixture clip repeated.
    std::vector<float> clip =
        wav::readSpeechWav(std::string(TALVORA_FIXTURES_DIR) + "/asr-tiny/audio/speech_3s.wav").samples;
    const size_t total = static_cast<size_t>(seconds * 16000);
    std::vector<float> audio(total);
    for (size_t i = 0; i < total; ++i) audio[i] = clip[i % clip.size()];

    constexpr size_t chunk = 4000;
    std::vector<SteadyClock::time_point> arrival; // arrival[k] = when samples up to (k+1)*chunk arrived
    std::mutex m;
    std::vector<double> latencies;
    StreamingASRCoordinator preview(engine, "auto", {}, std::nullopt, 34);
    preview.start([&](const std::string&) {
        auto now = SteadyClock::now();
        size_t seen = preview.lastCycleSampleCount();
        std::lock_guard lock(m);
        size_t k = seen == 0 ? 0 : (seen - 1) / chunk;
        if (k < arrival.size()) latencies.push_back(std::chrono::duration<double>(now - arrival[k]).count());
    });
    auto start = SteadyClock::now();
    for (size_t at = 0; at < total; at += chunk) {
        auto due = start + std::chrono::duration_cast<SteadyClock::duration>(
                               std::chrono::duration<double>((at + chunk) / 16000.0));
        std::this_thread::sleep_until(due);
        {
            std::lock_guard lock(m);
            arrival.push_back(SteadyClock::now());
        }
        preview.processAudioChunk(std::vector<float>(audio.begin() + at, audio.begin() + std::min(total, at + chunk)));
    }
    auto released = SteadyClock::now();
    preview.finalize().get();
    double finalizeTime = std::chrono::duration<double>(SteadyClock::now() - released).count();

    std::sort(latencies.begin(), latencies.end());
    double median = latencies.empty() ? NAN : latencies[latencies.size() / 2];
    double worst = latencies.empty() ? NAN : latencies.back();
    std::printf("stream %s, %.0f s of audio in real time, %u threads\n", spec.name().c_str(), seconds,
                std::thread::hardware_concurrency());
    std::printf("preview latency median   %.3f s   (target <= 0.5 s)\n", median);
    std::printf("preview latency worst    %.3f s   (target <= 0.8 s)\n", worst);
    std::printf("cycles run               %d       (one per 0.5 s of audio at most: %d)\n", preview.cyclesRun(),
                static_cast<int>(total / 8000));
    std::printf("cycles published         %d\n", preview.cyclesPublished());
    std::printf("final cycle after release %.3f s\n", finalizeTime);
    if (keep.empty()) {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    return 0;
}
