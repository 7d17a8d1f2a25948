/*
 * Turns 16 kHz samples into the normalised log-mel matrix described in Mel.h. The window, the
 * twiddles, the filter bank and the FFT plan are built once in a shared read-only Tables.
 * computeFrames fills whole frame columns of the [bin][frames] output and returns their maximum.
 * computeLogMel spreads frames over a ThreadPool, keeps each worker's maximum, and clamps and
 * rescales everything only after all frames exist. melFrames and sameMelFrames copy or compare a
 * run of frame columns in that layout.
 */
#include "asr/Mel.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstring>
#include <limits>
#include <thread>

#include "asr/Fft.h"
#include "asr/ThreadPool.h"

namespace talvora::asr {

namespace {

constexpr int kBins = kMelFftSize / 2 + 1; // 201
constexpr int kPad = kMelFftSize / 2;      // 200
constexpr int kHalf = kMelFftSize / 2;     // the real transform runs as a complex one of 200

// Slaney mel scale: linear below 1 kHz (200/3 Hz per mel), logarithmic above.
double hzToMel(double hz) {
    constexpr double fSp = 200.0 / 3.0, minLogHz = 1000.0, minLogMel = minLogHz / fSp;
    const double logStep = std::log(6.4) / 27.0;
    return hz < minLogHz ? hz / fSp : minLogMel + std::log(hz / minLogHz) / logStep;
}
double melToHz(double mel) {
    constexpr double fSp = 200.0 / 3.0, minLogHz = 1000.0, minLogMel = minLogHz / fSp;
    const double logStep = std::log(6.4) / 27.0;
    return mel < minLogMel ? mel * fSp : minLogHz * std::exp(logStep * (mel - minLogMel));
}

// Holds only the non-zero span of one triangle: weights cover bins [first, first +
// weights.size()), so the filter loop skips the zeros.
struct Filter {
    int first = 0; // first bin with a non-zero weight
    std::vector<double> weights;
};

struct Tables {
    std::vector<double> window;                    // periodic Hann
    std::vector<Filter> filters;                   // kMelBins triangles, area-normalised
    std::vector<std::complex<double>> realTwiddle; // e^{-2 pi i k / 400}, k in [0, 200]
    FftPlan plan{kHalf};

    Tables() {
        const double pi = std::acos(-1.0);
        window.resize(kMelFftSize);
        for (int i = 0; i < kMelFftSize; ++i) window[i] = 0.5 - 0.5 * std::cos(2.0 * pi * i / kMelFftSize);

        realTwiddle.resize(kHalf + 1);
        for (int k = 0; k <= kHalf; ++k) realTwiddle[k] = std::polar(1.0, -2.0 * pi * k / kMelFftSize);

        // kMelBins + 2 edges, evenly spaced in mel from 0 to the mel of 8000 Hz; filter m rises
        // from edges[m] to edges[m+1] and falls to edges[m+2].
        const double melMax = hzToMel(kMelSampleRate / 2.0);
        std::vector<double> edges(kMelBins + 2);
        for (int i = 0; i < kMelBins + 2; ++i) edges[i] = melToHz(melMax * i / (kMelBins + 1));
        filters.resize(kMelBins);
        for (int m = 0; m < kMelBins; ++m) {
            const double lo = edges[m], mid = edges[m + 1], hi = edges[m + 2];
            // A triangle of height 1 over base hi - lo has area (hi - lo) / 2, so this factor
            // gives each filter unit area in Hz.
            const double norm = 2.0 / (hi - lo);
            Filter& f = filters[m];
            int last = -1;
            f.first = -1;
            std::vector<double> w(kBins, 0.0);
            for (int k = 0; k < kBins; ++k) {
                // Bin k lies at 40 k Hz (16000 / 400); bin 25 is 1000 Hz, bin 200 is 8000 Hz.
                const double hz = static_cast<double>(k) * kMelSampleRate / kMelFftSize;
                const double down = (hz - lo) / (mid - lo);
                const double up = (hi - hz) / (hi - mid);
                const double v = std::max(0.0, std::min(down, up));
                if (v > 0.0) {
                    if (f.first < 0) f.first = k;
                    last = k;
                }
                w[k] = v * norm;
            }
            // An empty filter keeps no weights, so its energy is 0 and the log floor gives -10.
            if (f.first < 0) {
                f.first = 0;
                continue; // an empty triangle (cannot happen for 128 bins at 16 kHz)
            }
            f.weights.assign(w.begin() + f.first, w.begin() + last + 1);
        }
    }
};

// A function-local static is initialised once, thread-safely, on first use; workers then share it
// read-only.
const Tables& tables() {
    static const Tables t;
    return t;
}

// numpy's "reflect" padding: mirror without repeating the edge sample, as often as needed.
size_t reflect(long long j, size_t n) {
    // With n == 1, last is 0 and the two mirror steps would swap 1 and -1 forever.
    if (n == 1) return 0;
    const long long last = static_cast<long long>(n) - 1;
    while (j < 0 || j > last) {
        if (j < 0) j = -j;
        if (j > last) j = 2 * last - j;
    }
    return static_cast<size_t>(j);
}

// log10 mel energies of frames [begin, end) into out (layout [bin][frames]); returns their maximum.
float computeFrames(const float* samples, size_t count, int frames, int begin, int end, float* out) {
    const Tables& t = tables();
    std::vector<double> frame(kMelFftSize);
    std::vector<std::complex<double>> z(kHalf), spectrum(kHalf), scratch;
    std::vector<double> power(kBins);
    float maximum = -std::numeric_limits<float>::infinity();

    for (int f = begin; f < end; ++f) {
        // Frame f is centred on sample f * 160, so frame 0 starts at -200. Only frames lying fully
        // inside the samples skip the mirroring.
        const long long start = static_cast<long long>(f) * kMelHop - kPad;
        if (start >= 0 && start + kMelFftSize <= static_cast<long long>(count)) {
            for (int i = 0; i < kMelFftSize; ++i) frame[i] = samples[start + i] * t.window[i];
        } else {
            for (int i = 0; i < kMelFftSize; ++i) frame[i] = samples[reflect(start + i, count)] * t.window[i];
        }
        // Real transform of 400 through a complex one of 200 over (even, odd) sample pairs.
        for (int i = 0; i < kHalf; ++i) z[i] = {frame[2 * i], frame[2 * i + 1]};
        t.plan.forward(z.data(), spectrum.data(), scratch);
        // Z[k] and conj(Z[(200 - k) % 200]) separate the spectra of the even and odd samples, and
        // X[k] = E[k] + e^{-2 pi i k / 400} O[k]. k = 200 wraps to Z[0], which gives the Nyquist
        // bin.
        for (int k = 0; k <= kHalf; ++k) {
            const std::complex<double> zk = spectrum[k % kHalf];
            const std::complex<double> zc = std::conj(spectrum[(kHalf - k) % kHalf]);
            const std::complex<double> even = 0.5 * (zk + zc);
            const std::complex<double> odd = std::complex<double>(0.0, -0.5) * (zk - zc);
            power[k] = std::norm(even + t.realTwiddle[k] * odd);
        }
        for (int m = 0; m < kMelBins; ++m) {
            const Filter& fl = t.filters[m];
            double e = 0.0;
            for (size_t i = 0; i < fl.weights.size(); ++i) e += fl.weights[i] * power[fl.first + i];
            const float v = static_cast<float>(std::log10(std::max(e, 1e-10)));
            // Workers get disjoint frame ranges, so their writes into the shared buffer never
            // overlap.
            out[static_cast<size_t>(m) * frames + f] = v;
            maximum = std::max(maximum, v);
        }
    }
    return maximum;
}

} // namespace

void computeLogMel(const float* samples, size_t count, LogMel& mel, ThreadPool& pool) {
    mel.nMels = kMelBins;
    mel.frames = logMelFrameCount(count);
    // Every value is written by the frames and the mapping below: resizing only keeps the memory.
    mel.data.resize(static_cast<size_t>(kMelBins) * mel.frames);
    if (mel.frames == 0) return;
    // Each thread's maximum over the frames it computed.
    std::vector<float> maxima(pool.size(), -std::numeric_limits<float>::infinity());
    pool.parallelFor(static_cast<size_t>(mel.frames), [&](size_t b, size_t e, unsigned worker) {
        maxima[worker] = std::max(maxima[worker], computeFrames(samples, count, mel.frames, static_cast<int>(b),
                                                                static_cast<int>(e), mel.data.data()));
    });
    // The floor needs the maximum over all frames, hence this second pass. Example: a maximum of
    // 2.5 gives a floor of -5.5, so a value of -10 becomes (-5.5 + 4) / 4 = -0.375.
    const float floor = *std::max_element(maxima.begin(), maxima.end()) - 8.0f;
    for (float& v : mel.data) v = (std::max(v, floor) + 4.0f) / 4.0f;
}

LogMel computeLogMel(const float* samples, size_t count, unsigned threads) {
    const int frames = logMelFrameCount(count);
    // 1500 frames is 15 s of audio. hardware_concurrency() may return 0, hence the max with 1.
    if (threads == 0) threads = frames >= 1500 ? std::min(4u, std::max(1u, std::thread::hardware_concurrency())) : 1;
    // One thread runs on the caller alone.
    ThreadPool pool(std::max(1u, std::min<unsigned>(threads, static_cast<unsigned>(std::max(frames, 1)))));
    LogMel mel;
    computeLogMel(samples, count, mel, pool);
    return mel;
}

// The output is [bin][count]: row b is bin b's values for frames first through first + count - 1.
std::vector<float> melFrames(const LogMel& mel, int first, int count) {
    std::vector<float> out(static_cast<size_t>(mel.nMels) * count);
    for (int b = 0; b < mel.nMels; ++b)
        std::memcpy(out.data() + static_cast<size_t>(b) * count,
                    mel.data.data() + static_cast<size_t>(b) * mel.frames + first, sizeof(float) * count);
    return out;
}

bool sameMelFrames(const LogMel& mel, int first, const std::vector<float>& frames) {
    // The max with 1 avoids a division by zero for a mel with no bins.
    const int count = static_cast<int>(frames.size() / std::max(1, mel.nMels));
    if (first + count > mel.frames) return false;
    // memcmp compares bits, so frames match only when their floats are bit-identical.
    for (int b = 0; b < mel.nMels; ++b)
        if (std::memcmp(frames.data() + static_cast<size_t>(b) * count,
                        mel.data.data() + static_cast<size_t>(b) * mel.frames + first, sizeof(float) * count) != 0)
            return false;
    return true;
}

} // namespace talvora::asr
