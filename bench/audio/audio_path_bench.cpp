// Cost of one captured block on the audio thread: resampling, the pre-roll ring, the hold buffer
// near its 180 s cap, and the level. Reports time per 4096-frame block; a block lasts 85 ms at
// 48 kHz, so the share of real time is time / 85.3 ms.
#include "speech/AudioCaptureManager.h"
#include "speech/AudioLevel.h"
#include "speech/AudioRingBuffer.h"
#include "speech/HoldBuffer.h"
#include "speech/SampleRateConverter.h"

#include <QCoreApplication>
#include <benchmark/benchmark.h>

#include <cmath>

using namespace talvora;

namespace {

std::vector<float> sineBlock(double rate, long& n) {
    std::vector<float> b(4096);
    for (auto& s : b) s = static_cast<float>(0.3 * std::sin(2 * M_PI * 440.0 * static_cast<double>(n++) / rate));
    return b;
}

void BM_Resample(benchmark::State& state) {
    const double rate = static_cast<double>(state.range(0));
    SampleRateConverter conv(rate);
    long n = 0;
    auto block = sineBlock(rate, n);
    std::vector<float> out;
    for (auto _ : state) {
        conv.convert(block.data(), block.size(), out);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetLabel("per 4096-frame block");
}
BENCHMARK(BM_Resample)->Arg(48000)->Arg(44100)->Unit(benchmark::kMicrosecond);

void BM_RingWrite(benchmark::State& state) {
    AudioRingBuffer ring(AudioRingBuffer::capacityForSeconds(5.0));
    std::vector<float> chunk(1365, 0.1f);
    for (auto _ : state) {
        ring.write(chunk.data(), static_cast<std::int64_t>(chunk.size()));
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_RingWrite)->Unit(benchmark::kMicrosecond);

// A hold already at its cap: each chunk drops as many old samples as it adds.
void BM_HoldAppendAtCap(benchmark::State& state) {
    HoldBuffer hold;
    std::vector<float> big(HoldBuffer::defaultMaxSamples, 0.0f);
    hold.assign(big);
    std::vector<float> chunk(1365, 0.1f);
    for (auto _ : state) {
        hold.append(chunk.data(), static_cast<std::int64_t>(chunk.size()));
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_HoldAppendAtCap)->Unit(benchmark::kMicrosecond);

void BM_Level(benchmark::State& state) {
    std::vector<float> chunk(1365, 0.1f);
    for (auto _ : state) benchmark::DoNotOptimize(levelFromRms(rootMeanSquare(chunk.data(), chunk.size())));
}
BENCHMARK(BM_Level)->Unit(benchmark::kMicrosecond);

// The whole per-block path of the capture manager during a long hold at 48 kHz.
void BM_CaptureBlockDuringHold(benchmark::State& state) {
    AudioCaptureManager m(1.0);
    long n = 0;
    auto block = sineBlock(48000, n);
    m.beginHold();
    std::vector<float> fill(1365, 0.0f);
    for (int i = 0; i < 2200; ++i) // about 187 s: the hold is at its cap
        m.handleAudioBuffer(fill.data(), fill.size());
    size_t delivered = 0;
    m.setOnHoldAudioChunk([&](const std::vector<float>& s) { delivered += s.size(); });
    for (auto _ : state) m.handleNativeBuffer(block.data(), block.size(), 48000);
    benchmark::DoNotOptimize(delivered);
    m.endHold();
    state.SetLabel("target: well under 85 ms (one block of real time)");
}
BENCHMARK(BM_CaptureBlockDuringHold)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv); // the level is posted to the main thread
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
