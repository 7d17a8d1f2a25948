// bench_vad: time per 512-sample window (32 ms of audio) of the voice-activity network, on one
// thread, over a second of synthetic speech-like sound. Prints the figure beside its target.

#include "vad/ModelLocation.h"
#include "vad/SileroVad.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <vector>

using namespace talvora::vad;

int main() {
    const auto found = findModel({TALVORA_RESOURCES_DIR});
    if (!found) {
        std::fprintf(stderr, "bench_vad: no weights in %s\n", TALVORA_RESOURCES_DIR);
        return 1;
    }
    const auto model = SileroModel::load(found->modelFile);

    std::vector<float> audio(16000);
    for (std::size_t i = 0; i < audio.size(); ++i) {
        const double t = static_cast<double>(i) / sampleRate;
        audio[i] = static_cast<float>(0.3 * std::sin(2 * M_PI * 180 * t) * (0.5 + 0.5 * std::sin(2 * M_PI * 3 * t)) +
                                      0.05 * std::sin(2 * M_PI * 2300 * t));
    }
    const std::size_t perPass = audio.size() / windowSamples;

    WindowStream warm(model);
    warm.push(audio);

    double best = 1e9;
    float sink = 0;
    for (int round = 0; round < 20; ++round) {
        WindowStream stream(model);
        const auto start = std::chrono::steady_clock::now();
        for (int pass = 0; pass < 10; ++pass)
            for (float p : stream.push(audio)) sink += p;
        const double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
        best = std::min(best, us / (10.0 * static_cast<double>(perPass)));
    }
    std::printf("vad window (512 samples, 32 ms): %.1f us   target: well under 1000 us   (real-time factor %.4f)\n",
                best, best / 32000.0);
    return sink < 0; // keeps the work from being optimised away
}
