// Whole-recording recognition benchmark on full-size synthetic Qwen3-ASR models.
//
//   talvora-bench-asr [--quick] [--threads N] [--models 0.6B-8bit,0.6B-4bit,1.7B-8bit,1.7B-4bit]
//                     [--keep DIR]
//
// Measures the machine first (read bandwidth by a vectorised read, again before each model, the
// best figure so far being the limit; fp32 FMA peak, and the peak of each fast arithmetic the
// products use here (AMX bf16 and int8 tiles, VNNI); all on the engine's pool), then per model:
// load time, the first recognition after loading and a warm one (split into mel, encoder, prompt
// pass and decoding; the encoder and the prompt pass with the arithmetic their products ran on
// and their GFLOP/s against its peak, decoding with its fraction of the bandwidth limit), and
// resident memory during a 45 s recognition. TALVORA_ASR_PRECISION=fp32 measures the exact path. Random weights never
// emit the stop token, so decoding is given the length of the transcript a real model writes for that much speech (34
// tokens for 10 s, the header included) and stops there. Every figure is printed beside its target.
// --quick: 10 s only, and only 0.6B-8bit unless --models names others. The synthetic models go
// into a folder that is removed at the end, also when the run fails (unless --keep names one).
#include "SyntheticModel.h"

#include "asr/ContextState.h"
#include "asr/Model.h"
#include "asr/ThreadPool.h"
#include "asr/kernels/Kernels.h"

#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace talvora;
using namespace talvora::asr;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Tokens of a typical transcript of `seconds` of speech ("language English<asr_text>" and about
// three words a second), the stop token included.
int plantedTokens(double seconds) { return static_cast<int>(std::lround(4 + 3 * seconds)); }

double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

double residentGB() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / (1024.0 * 1024.0);
    return 0;
}

bool haveAvx512() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f");
}
bool haveAvx2() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
}

__attribute__((target("avx512f"))) uint64_t readAvx512(const uint8_t* p, size_t bytes) {
    __m512i a = _mm512_setzero_si512(), b = a, c = a, d = a;
    for (size_t i = 0; i + 256 <= bytes; i += 256) {
        a = _mm512_xor_si512(a, _mm512_load_si512(p + i));
        b = _mm512_xor_si512(b, _mm512_load_si512(p + i + 64));
        c = _mm512_xor_si512(c, _mm512_load_si512(p + i + 128));
        d = _mm512_xor_si512(d, _mm512_load_si512(p + i + 192));
    }
    return static_cast<uint64_t>(
        _mm512_reduce_add_epi64(_mm512_xor_si512(_mm512_xor_si512(a, b), _mm512_xor_si512(c, d))));
}
__attribute__((target("avx2"))) uint64_t readAvx2(const uint8_t* p, size_t bytes) {
    __m256i a = _mm256_setzero_si256(), b = a, c = a, d = a;
    for (size_t i = 0; i + 128 <= bytes; i += 128) {
        a = _mm256_xor_si256(a, _mm256_load_si256(reinterpret_cast<const __m256i*>(p + i)));
        b = _mm256_xor_si256(b, _mm256_load_si256(reinterpret_cast<const __m256i*>(p + i + 32)));
        c = _mm256_xor_si256(c, _mm256_load_si256(reinterpret_cast<const __m256i*>(p + i + 64)));
        d = _mm256_xor_si256(d, _mm256_load_si256(reinterpret_cast<const __m256i*>(p + i + 96)));
    }
    __m256i x = _mm256_xor_si256(_mm256_xor_si256(a, b), _mm256_xor_si256(c, d));
    return static_cast<uint64_t>(_mm256_extract_epi64(x, 0) ^ _mm256_extract_epi64(x, 1) ^ _mm256_extract_epi64(x, 2) ^
                                 _mm256_extract_epi64(x, 3));
}
uint64_t readPlain(const uint8_t* p, size_t bytes) {
    uint64_t s = 0;
    for (size_t i = 0; i + 8 <= bytes; i += 8) {
        uint64_t v;
        std::memcpy(&v, p + i, 8);
        s ^= v;
    }
    return s;
}

// Read bandwidth of the pool's threads over a buffer far larger than the caches (best of 5). The
// buffer is written once and kept, so that the figure can be taken again before every model: on a
// shared machine it moves with what else runs.
class BandwidthProbe {
public:
    BandwidthProbe(ThreadPool& pool, size_t bytes)
        : pool_(pool), bytes_(bytes), buf_(static_cast<uint8_t*>(std::aligned_alloc(4096, bytes)), &std::free) {
        uint8_t* p = buf_.get();
        pool.parallelFor(bytes / 4096,
                         [&](size_t b, size_t e, unsigned) { std::memset(p + b * 4096, 1, (e - b) * 4096); });
    }
    double measure() const;

private:
    ThreadPool& pool_;
    size_t bytes_;
    std::unique_ptr<uint8_t, decltype(&std::free)> buf_;
};

double BandwidthProbe::measure() const {
    ThreadPool& pool = pool_;
    const size_t bytes = bytes_;
    const uint8_t* p = buf_.get();
    auto read = haveAvx512() ? readAvx512 : haveAvx2() ? readAvx2 : readPlain;
    std::vector<uint64_t> sink(pool.size() * 8);
    double best = 0;
    for (int rep = 0; rep < 5; ++rep) {
        auto t = Clock::now();
        pool.parallelFor(bytes / 4096,
                         [&](size_t b, size_t e, unsigned w) { sink[w * 8] ^= read(p + b * 4096, (e - b) * 4096); });
        best = std::max(best, static_cast<double>(bytes) / since(t) / 1e9);
    }
    return best;
}

// fp32 multiply-add peak of the pool's threads: 24 independent chains of the widest FMA.
__attribute__((target("avx512f"))) float fmaAvx512(long iterations) {
    __m512 a[24];
    for (int i = 0; i < 24; ++i) a[i] = _mm512_set1_ps(0.001f * i);
    __m512 x = _mm512_set1_ps(0.999f), y = _mm512_set1_ps(1e-4f);
    for (long it = 0; it < iterations; ++it) {
#pragma GCC unroll 24
        for (int i = 0; i < 24; ++i) a[i] = _mm512_fmadd_ps(a[i], x, y);
        __asm__ volatile("" : "+v"(x));
    }
    float s = 0;
    for (int i = 0; i < 24; ++i) s += _mm512_reduce_add_ps(a[i]);
    return s;
}
__attribute__((target("avx2,fma"))) float fmaAvx2(long iterations) {
    __m256 a[12];
    for (int i = 0; i < 12; ++i) a[i] = _mm256_set1_ps(0.001f * i);
    __m256 x = _mm256_set1_ps(0.999f), y = _mm256_set1_ps(1e-4f);
    for (long it = 0; it < iterations; ++it) {
#pragma GCC unroll 12
        for (int i = 0; i < 12; ++i) a[i] = _mm256_fmadd_ps(a[i], x, y);
        __asm__ volatile("" : "+x"(x));
    }
    float s = 0;
    for (int i = 0; i < 12; ++i) {
        alignas(32) float v[8];
        _mm256_store_ps(v, a[i]);
        for (float f : v) s += f;
    }
    return s;
}

// AMX peaks of the pool's threads, the same way: four result tiles fed from four source tiles
// held in registers, bf16 (16 x 16 x 32 multiply-adds a tile product) or int8 (16 x 16 x 64).
struct alignas(64) TileConfig {
    uint8_t palette, startRow;
    uint8_t reserved[14];
    uint16_t colsb[16];
    uint8_t rows[16];
};
constexpr TileConfig kTiles = {1, 0, {}, {64, 64, 64, 64, 64, 64, 64, 64}, {16, 16, 16, 16, 16, 16, 16, 16}};

__attribute__((target("amx-tile,amx-bf16,amx-int8"))) float amxProducts(long iterations, bool bf16) {
    alignas(64) static const uint8_t zeros[1024] = {};
    alignas(64) float out[256];
    _tile_loadconfig(&kTiles);
    _tile_loadd(4, zeros, 64);
    _tile_loadd(5, zeros, 64);
    _tile_loadd(6, zeros, 64);
    _tile_loadd(7, zeros, 64);
    _tile_zero(0);
    _tile_zero(1);
    _tile_zero(2);
    _tile_zero(3);
    for (long it = 0; it < iterations; ++it) {
        if (bf16) {
            _tile_dpbf16ps(0, 4, 6);
            _tile_dpbf16ps(1, 4, 7);
            _tile_dpbf16ps(2, 5, 6);
            _tile_dpbf16ps(3, 5, 7);
        } else {
            _tile_dpbusd(0, 4, 6);
            _tile_dpbusd(1, 4, 7);
            _tile_dpbusd(2, 5, 6);
            _tile_dpbusd(3, 5, 7);
        }
    }
    _tile_stored(0, out, 64);
    _tile_release();
    return out[0];
}

// The bf16 dot product's peak, as the fp32 one: 24 chains of vdpbf16ps (32 multiply-adds each).
__attribute__((target("avx512f,avx512bf16"))) float dotBf16(long iterations) {
    __m512 a[24];
    for (int i = 0; i < 24; ++i) a[i] = _mm512_set1_ps(0.001f * i);
    __m512bh x = (__m512bh)_mm512_set1_epi32(0x3f803f80);
    for (long it = 0; it < iterations; ++it) {
#pragma GCC unroll 24
        for (int i = 0; i < 24; ++i) a[i] = _mm512_dpbf16_ps(a[i], x, x);
        __asm__ volatile("" : "+v"(x));
    }
    float s = 0;
    for (int i = 0; i < 24; ++i) s += _mm512_reduce_add_ps(a[i]);
    return s;
}

// The VNNI dot product's peak, as the fp32 one: 24 chains of vpdpbusd (64 multiply-adds each),
// written out: GCC 12 copies the intrinsic's accumulator around every call (and spills some), which
// measures those copies instead of the instruction.
__attribute__((target("avx512f,avx512vnni"), always_inline)) inline __m512i dpbusd(__m512i acc, __m512i x) {
    __asm__("vpdpbusd %1, %1, %0" : "+v"(acc) : "v"(x));
    return acc;
}
__attribute__((target("avx512f,avx512vnni"))) float dotVnni(long iterations) {
    __m512i a[24];
    for (int i = 0; i < 24; ++i) a[i] = _mm512_set1_epi32(i);
    __m512i x = _mm512_set1_epi32(0x01010101);
    for (long it = 0; it < iterations; ++it) {
#pragma GCC unroll 24
        for (int i = 0; i < 24; ++i) a[i] = dpbusd(a[i], x);
        __asm__ volatile("" : "+v"(x));
    }
    alignas(64) int32_t lanes[16];
    int s = 0;
    for (int i = 0; i < 24; ++i) {
        _mm512_store_si512(lanes, a[i]);
        for (int32_t v : lanes) s += v;
    }
    return static_cast<float>(s);
}

// The same for AVX-VNNI's 256-bit vpdpbusd (32 multiply-adds each): 12 chains.
__attribute__((target("avx2,avxvnni"), always_inline)) inline __m256i dpbusdVex(__m256i acc, __m256i x) {
    __asm__("%{vex%} vpdpbusd %1, %1, %0" : "+x"(acc) : "x"(x));
    return acc;
}
__attribute__((target("avx2,avxvnni"))) float dotAvxVnni(long iterations) {
    __m256i a[12];
    for (int i = 0; i < 12; ++i) a[i] = _mm256_set1_epi32(i);
    __m256i x = _mm256_set1_epi32(0x01010101);
    for (long it = 0; it < iterations; ++it) {
#pragma GCC unroll 12
        for (int i = 0; i < 12; ++i) a[i] = dpbusdVex(a[i], x);
        __asm__ volatile("" : "+x"(x));
    }
    alignas(32) int32_t lanes[8];
    int s = 0;
    for (int i = 0; i < 12; ++i) {
        _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), a[i]);
        for (int32_t v : lanes) s += v;
    }
    return static_cast<float>(s);
}

// Best of three of `kernel` on every thread of the pool at once, in G(FL)OP/s for
// `flopsPerThread` each.
double poolPeak(ThreadPool& pool, double flopsPerThread, FunctionRef<float()> kernel) {
    std::vector<float> sink(pool.size() * 16);
    double best = 0;
    for (int rep = 0; rep < 3; ++rep) {
        auto t = Clock::now();
        pool.parallelFor(
            pool.size(),
            [&](size_t b, size_t e, unsigned w) {
                for (size_t i = b; i < e; ++i) sink[w * 16] += kernel();
            },
            pool.size());
        best = std::max(best, flopsPerThread * pool.size() / since(t) / 1e9);
    }
    return best;
}

// fp32 multiply-add peak of the kernel family in use: 24 chains of 512-bit FMAs (12 of 256-bit
// ones on the AVX2 family, even where the CPU has AVX-512: its products use no wider ones).
double measurePeakGflops(ThreadPool& pool) {
    const bool wide = haveAvx512() && kernelFamily() == "avx512";
    if (!wide && !haveAvx2()) return 0;
    const long iterations = 4'000'000;
    return poolPeak(pool, static_cast<double>(iterations) * (wide ? 24 * 32 : 12 * 16),
                    [&] { return wide ? fmaAvx512(iterations) : fmaAvx2(iterations); });
}

// The AMX tiles' peak, GFLOP/s for bf16 and GOP/s for int8.
double measureAmxPeak(ThreadPool& pool, bool bf16) {
    const long iterations = 200'000;
    return poolPeak(pool, iterations * 4.0 * 2 * 16 * 16 * (bf16 ? 32 : 64),
                    [&] { return amxProducts(iterations, bf16); });
}

double measureBf16Peak(ThreadPool& pool) {
    const long iterations = 2'000'000;
    return poolPeak(pool, static_cast<double>(iterations) * 24 * 64, [&] { return dotBf16(iterations); });
}

double measureAvxVnniPeak(ThreadPool& pool) {
    const long iterations = 2'000'000;
    return poolPeak(pool, static_cast<double>(iterations) * 12 * 64, [&] { return dotAvxVnni(iterations); });
}

double measureVnniPeak(ThreadPool& pool) {
    const long iterations = 2'000'000;
    return poolPeak(pool, static_cast<double>(iterations) * 24 * 128, [&] { return dotVnni(iterations); });
}

std::vector<float> syntheticAudio(double seconds) {
    const size_t n = static_cast<size_t>(seconds * 16000);
    std::vector<float> s(n);
    uint32_t r = 12345;
    for (size_t i = 0; i < n; ++i) {
        r = r * 1664525u + 1013904223u;
        const double t = static_cast<double>(i) / 16000.0;
        s[i] = static_cast<float>(0.2 * std::sin(2 * M_PI * 220 * t) * std::sin(2 * M_PI * 3 * t) +
                                  0.05 * ((r >> 8) / 8388608.0 - 1.0));
    }
    return s;
}

int convOut(int in) { return (in - 1) / 2 + 1; }

// Multiply-adds x 2 of the encoder for `frames` mel frames (convolutions on 100-frame chunks,
// transformer layers with attention inside 8-chunk windows, projector).
double encoderFlops(const ModelConfig& c, int frames) {
    const AudioEncoderConfig& a = c.audio;
    const int chunkLen = 2 * a.nWindow, chunks = (frames + chunkLen - 1) / chunkLen;
    const int h1 = convOut(a.numMelBins), w1 = convOut(chunkLen), h2 = convOut(h1), w2 = convOut(w1), h3 = convOut(h2),
              w3 = convOut(w2);
    const double C = a.convChannels, d = a.dModel;
    double conv = 2.0 * chunks * (9.0 * C * h1 * w1 + 9.0 * C * C * h2 * w2 + 9.0 * C * C * h3 * w3 + C * h3 * d * w3);
    const double T = Model::audioTokenCount(frames);
    const double window = std::min<double>(T, 13.0 * (a.nWindowInfer / chunkLen));
    double layers = a.layers * (2.0 * T * (4 * d * d + 2 * d * a.ffnDim) + 4.0 * T * window * d);
    return conv + layers + 2.0 * T * d * (d + a.outputDim);
}

double decoderLayerMacs(const TextDecoderConfig& t) {
    const double H = t.hidden, qw = t.heads * t.headDim, kvw = t.kvHeads * t.headDim;
    return H * qw * 2 + H * kvw * 2 + 3.0 * H * t.intermediate;
}

double promptFlops(const ModelConfig& c, int n) {
    const TextDecoderConfig& t = c.text;
    return t.layers * (2.0 * n * decoderLayerMacs(t) + 2.0 * n * n * t.heads * t.headDim) + 2.0 * t.hidden * t.vocab;
}

void line(const std::string& what, const std::string& figure, const std::string& target) {
    std::printf("%-50s %-34s %s%s\n", what.c_str(), figure.c_str(), target.empty() ? "" : "target ", target.c_str());
    if (std::fflush(stdout) != 0) throw std::runtime_error("cannot write the report");
}

std::string fmt(const char* f, double v) {
    char b[96];
    std::snprintf(b, sizeof b, f, v);
    return b;
}
std::string fmt2(const char* f, double v, double w) {
    char b[96];
    std::snprintf(b, sizeof b, f, v, w);
    return b;
}

struct Machine {
    double bandwidthGBs = 0, peakGflops = 0;
    std::map<std::string, double> peaks; // of each fast arithmetic in use, by name
    // The peak of the arithmetic a stage's products ran on.
    double peakOf(const std::string& arithmetic) const {
        auto it = peaks.find(arithmetic);
        return it == peaks.end() ? peakGflops : it->second;
    }
};

// "0.123 s  456 GFLOP/s  amx-bf16, 0.16 of its peak"
std::string stageFigure(double seconds, double flops, const std::string& arithmetic, const Machine& machine) {
    char b[128];
    std::snprintf(b, sizeof b, "%.3f s  %.0f GFLOP/s  %s, %.2f of its peak", seconds, flops / seconds / 1e9,
                  arithmetic.c_str(), flops / seconds / 1e9 / machine.peakOf(arithmetic));
    return b;
}

// One recognition, printed stage by stage. Returns the total seconds.
double report(const Model& m, RecognitionContext& context, int bits, const std::string& tag,
              const std::vector<float>& audio, double seconds, const Machine& machine, const std::string& totalTarget, const std::string& encoderPromptTarget = "") {
    RecognizeOptions options;
    options.maxTokens = plantedTokens(seconds);
    options.languageField = "auto";
    struct rusage before {
    }, after{};
    getrusage(RUSAGE_SELF, &before);
    RecognitionResult r = m.recognize(context, audio.data(), audio.size(), options);
    getrusage(RUSAGE_SELF, &after);
    const int frames = static_cast<int>(audio.size() / 160);
    const double encF = encoderFlops(m.config(), frames), promptF = promptFlops(m.config(), r.promptTokens);
    line(tag + " recognition", fmt2("%.3f s (real-time factor %.3f)", r.totalTime, r.totalTime / seconds), totalTarget);
    // What the run cost the process: on a loaded machine the CPU seconds say more than the clock.
    auto cpu = [](const struct rusage& u) {
        return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
               static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
    };
    line(tag + "   page faults, CPU time",
         fmt2("%.0f, %.2f s", static_cast<double>(after.ru_minflt - before.ru_minflt), cpu(after) - cpu(before)), "");
    line(tag + "   mel", fmt("%.3f s", r.melTime), "");
    // The arithmetic of each stage's products (the encoder's first convolution, nine inputs deep,
    // is a plain fp32 loop in every case).
    // The kernels of the largest products of each stage (fc1 and fc2, gate/up and down).
    std::string encA, promptA;
    for (const auto& [name, w] : m.productWeights()) {
        if (name == "encoder fc1") encA = productArithmetic(*w);
        if (name == "prompt pass gate/up_proj") promptA = productArithmetic(*w);
    }
    line(tag + "   encoder", stageFigure(r.encoderTime, encF, encA, machine), "");
    line(tag + "   prompt pass (" + std::to_string(r.promptTokens) + " tokens)",
         stageFigure(r.promptTime, promptF, promptA, machine), "");
    line(tag + "   encoder + prompt pass", fmt("%.3f s", r.encoderTime + r.promptTime),
         encoderPromptTarget.empty() ? "" : encoderPromptTarget);
    // Bytes one step reads: every weight of the decoder and the output layer, and the cache.
    const TextDecoderConfig& t = m.config().text;
    const double steps = std::max(1, r.generationTokens - 1);
    const double meanLength = r.promptTokens + steps / 2;
    const double cacheBytes = 2.0 * t.layers * meanLength * t.kvHeads * t.headDim * 4;
    const double bytesPerStep = static_cast<double>(m.decodeBytesPerToken()) + cacheBytes;
    const double perStep = r.decodeTime / steps;
    const double fraction = bytesPerStep / (machine.bandwidthGBs * 1e9) / perStep;
    line(tag + "   decoding (" + std::to_string(r.generationTokens) + " tokens)",
         fmt2("%.3f s  %.2f ms/token", r.decodeTime, perStep * 1e3), "");
    line(tag + "   decoding / bandwidth limit", fmt2("%.2f  (%.0f MB a token)", fraction, bytesPerStep / 1e6),
         ">= 0.80");
    return r.totalTime;
}

// Removes the benchmark's model folder on every way out of main, a thrown error included, and on
// the signals that end a run early (interrupt, hang-up, termination): the folder holds gigabytes.
fs::path gFolder;

extern "C" void removeFolderAndExit(int sig) {
    std::error_code ec;
    fs::remove_all(gFolder, ec);
    _exit(128 + sig);
}

struct FolderGuard {
    explicit FolderGuard(fs::path path) {
        gFolder = std::move(path);
        if (gFolder.empty()) return;
        std::signal(SIGPIPE, SIG_IGN); // a closed output pipe ends the run through its errors
        for (int sig : {SIGINT, SIGHUP, SIGTERM}) std::signal(sig, removeFolderAndExit);
    }
    ~FolderGuard() {
        if (gFolder.empty()) return;
        std::error_code ec;
        fs::remove_all(gFolder, ec);
    }
};

const char* const kHelp =
    "usage: %s [--quick] [--threads N] [--models LIST] [--keep DIR]\n"
    "\n"
    "Whole-recording recognition on full-size synthetic Qwen3-ASR models, each figure beside its\n"
    "target. The full measurement, on a quiet machine (the 1-minute load printed first should be\n"
    "near 0; run each twice and keep the better figures):\n"
    "  talvora-bench-asr                                  every model on all cores: the 8-thread\n"
    "                                                     targets, the 1.7B one, 45 s, memory\n"
    "  talvora-bench-asr --threads 2 --models 0.6B-8bit   the 2-thread target\n"
    "\n"
    "  --quick        10 s only, and only 0.6B-8bit unless --models names others (the CI smoke run)\n"
    "  --threads N    threads of each context (default: TALVORA_ASR_THREADS or one per core)\n"
    "  --models LIST  of 0.6B-8bit,0.6B-4bit,1.7B-8bit,1.7B-4bit (default: all four)\n"
    "  --keep DIR     write the synthetic models into DIR and keep them for the next run\n"
    "TALVORA_ASR_PRECISION=fp32 measures the exact path; TALVORA_ASR_KERNEL=<name> forces a kernel.\n";

// The 1-minute load average: figures taken beside other work are slower than the machine.
double loadAverage() {
    double load = -1;
    if (FILE* f = std::fopen("/proc/loadavg", "r")) {
        if (std::fscanf(f, "%lf", &load) != 1) load = -1;
        std::fclose(f);
    }
    return load;
}

int run(int argc, char** argv) {
    bool quick = false, modelsGiven = false;
    std::string keep;
    std::vector<std::string> models{"0.6B-8bit", "0.6B-4bit", "1.7B-8bit", "1.7B-4bit"};
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--quick") {
            quick = true;
        } else if (a == "--threads" && i + 1 < argc) {
            setenv("TALVORA_ASR_THREADS", argv[++i], 1);
        } else if (a == "--models" && i + 1 < argc) {
            modelsGiven = true;
            models.clear();
            std::stringstream ss(argv[++i]);
            for (std::string m; std::getline(ss, m, ',');) models.push_back(m);
        } else if (a == "--keep" && i + 1 < argc) {
            keep = argv[++i];
        } else if (a == "--help" || a == "-h") {
            std::printf(kHelp, argv[0]);
            return 0;
        } else {
            std::fprintf(stderr, "usage: %s [--quick] [--threads N] [--models LIST] [--keep DIR] [--help]\n", argv[0]);
            return 2;
        }
    }
    if (quick && !modelsGiven) models = {"0.6B-8bit"};

    const fs::path root =
        keep.empty() ? fs::temp_directory_path() / ("talvora-bench-asr-" + std::to_string(::getpid())) : fs::path(keep);
    FolderGuard guard(keep.empty() ? root : fs::path());

    ThreadPool pool; // the machine's figures on as many threads as a context has
    std::printf("threads %u, kernels %s, many-input products up to %s\n", pool.size(), kernelFamily().c_str(),
                arithmetic() == Arithmetic::amx       ? "amx"
                : arithmetic() == Arithmetic::avx512  ? "avx512"
                : arithmetic() == Arithmetic::avxVnni ? "avx-vnni"
                                                      : "fp32");
    line("machine load (1-minute average)", fmt("%.2f", loadAverage()), "near 0 for figures to compare");
    Machine machine;
    const BandwidthProbe bandwidth(pool, size_t{1} << 30);
    machine.bandwidthGBs = bandwidth.measure();
    machine.peakGflops = measurePeakGflops(pool);
    line("memory read bandwidth (vectorised read)", fmt("%.1f GB/s", machine.bandwidthGBs), "");
    line("fp32 multiply-add peak", fmt("%.0f GFLOP/s", machine.peakGflops), "");
    // The peaks of the fast kernels the products may choose here. The 8-bit products take 15-bit
    // inputs as two digits, two int8 products each: half the int8 figure is their ceiling.
    for (ProductKernel k : productCandidates(LinearWeight::Kind::bf16, 16, 0, 32)) {
        if (k == ProductKernel::avx512Bf16) machine.peaks[kernelName(k)] = measureBf16Peak(pool);
        if (k == ProductKernel::amxBf16) machine.peaks[kernelName(k)] = measureAmxPeak(pool, true);
    }
    for (ProductKernel k : productCandidates(LinearWeight::Kind::quantized, 8, 64, 64)) {
        if (k == ProductKernel::avx512Vnni) machine.peaks[kernelName(k)] = measureVnniPeak(pool);
        if (k == ProductKernel::avxVnni) machine.peaks[kernelName(k)] = measureAvxVnniPeak(pool);
        if (k == ProductKernel::amxInt8) machine.peaks[kernelName(k)] = measureAmxPeak(pool, false);
    }
    for (const auto& [name, peak] : machine.peaks)
        line(name + " peak", fmt(name.find("bf16") != std::string::npos ? "%.0f GFLOP/s" : "%.0f GOP/s", peak), "");

    const unsigned threads = pool.size();
    for (const auto& name : models) {
        bench::SyntheticModelSpec spec;
        spec.size = name.rfind("1.7B", 0) == 0 ? bench::ModelSize::large17B : bench::ModelSize::small06B;
        spec.bits = name.find("4bit") != std::string::npos ? 4 : 8;
        fs::path folder = root / spec.name();
        if (!fs::exists(folder / "model.safetensors")) {
            auto t = Clock::now();
            size_t bytes = bench::writeSyntheticModel(spec, folder.string(), "");
            std::printf("[%s] wrote %.0f MB of synthetic weights in %.1f s\n", spec.name().c_str(), bytes / 1e6,
                        since(t));
        }
        const bool small8 = spec.size == bench::ModelSize::small06B && spec.bits == 8;
        const bool large8 = spec.size == bench::ModelSize::large17B && spec.bits == 8;
        std::string warmTarget = "(no target)";
        if (small8 && threads >= 8)
            warmTarget = "<= 0.35 s at 8 threads";
        else if (small8 && threads == 2)
            warmTarget = "<= 1.2 s at 2 threads";
        else if (large8 && threads >= 8)
            warmTarget = "<= 0.8 s at 8 threads";
        // The limit is the best read this run has measured: a figure taken while something else
        // ran would flatter the decoding that follows.
        const double now = bandwidth.measure();
        machine.bandwidthGBs = std::max(machine.bandwidthGBs, now);
        line("[" + spec.name() + "] machine load (1-minute average)", fmt("%.2f", loadAverage()), "");
        line("[" + spec.name() + "] read bandwidth now / limit used",
             fmt2("%.1f / %.1f GB/s", now, machine.bandwidthGBs), "");
        const double before = residentGB();
        auto t = Clock::now();
        const double timedBefore = kernelTimingSeconds();
        auto model = Model::load(folder.string());
        line("[" + spec.name() + "] load time (kernels timed included)", fmt("%.3f s", since(t)), "<= 0.15 s");
        // Shapes an earlier model of this run timed are not timed again: the figure is this load's.
        line("[" + spec.name() + "]   of it timing the kernels", fmt("%.3f s", kernelTimingSeconds() - timedBefore), "");
        // The kernel each product chose, and why.
        for (const auto& [what, w] : model->productWeights()) {
            const KernelChoice k = productKernel(*w);
            line("[" + spec.name() + "]   kernel " + what + " " + std::to_string(w->rows()) + "x" +
                     std::to_string(w->cols()),
                 kernelName(k.kernel), "");
            std::printf("%-50s   %s\n", "", k.reason.c_str());
        }

        // The application loads its model at start-up and recognises a while later, once the
        // weights are in: a fresh context's first use is measured so, and how long after the load
        // the weights were all in is its own figure.
        t = Clock::now();
        model->waitUntilWeightsResident();
        line("[" + spec.name() + "] weights all resident, after the load", fmt("%.3f s", since(t)), "");

        // One context for the model's recognitions, as the speech engine keeps one.
        RecognitionContext context = model->makeContext();
        const double oneContext = residentGB() - before;
        const std::vector<float> audio10 = syntheticAudio(10.0);
        const double first = report(*model, context, spec.bits, "[" + spec.name() + "] first 10 s", audio10, 10.0, machine, "");
        double warm = 1e9;
        for (int rep = 0; rep < (quick ? 1 : 2); ++rep)
            warm = std::min(warm, report(*model, context, spec.bits, "[" + spec.name() + "] warm 10 s", audio10, 10.0, machine,
                                         warmTarget, small8 && threads >= 8 ? "<= 0.15 s at 8 threads" : ""));
        line("[" + spec.name() + "] first recognition / warm", fmt("%.2f", first / warm), "<= 1.15");
        // A hold's recognition while background listening recognises a segment of its own in a
        // second context on the same model (its threads in the background), against it alone.
        double twoContexts = 0;
        if (small8) {
            RecognitionContext background = model->makeContext({0, true});
            twoContexts = residentGB() - before;
            line("[" + spec.name() + "] a context's buffers, prepared for 10 s",
                 fmt("%.0f MB", background.state().bytesHeld() / 1e6), "");
            std::atomic<bool> stop{false};
            std::thread beside([&] {
                RecognizeOptions o;
                o.maxTokens = plantedTokens(10.0);
                o.languageField = "auto";
                while (!stop.load()) model->recognize(background, audio10.data(), audio10.size(), o);
            });
            RecognizeOptions o;
            o.maxTokens = plantedTokens(10.0);
            o.languageField = "auto";
            double together = 1e9;
            for (int rep = 0; rep < 2; ++rep)
                together = std::min(together, model->recognize(context, audio10.data(), audio10.size(), o).totalTime);
            stop = true;
            beside.join();
            line("[" + spec.name() + "] hold beside a background recognition / alone",
                 fmt2("%.2f  (%.3f s)", together / warm, together), "<= 1.30");
        }
        if (!quick)
            report(*model, context, spec.bits, "[" + spec.name() + "] warm 45 s", syntheticAudio(45.0), 45.0, machine,
                   "(no target)");
        line("[" + spec.name() + "] resident memory with one context, made", fmt("%.2f GB", oneContext), "");
        if (small8)
            line("[" + spec.name() + "] resident memory with a background context beside it, made",
                 fmt("%.2f GB", twoContexts), "<= 1.3 GB");
        line("[" + spec.name() + "] resident memory" + (quick ? "" : " after 45 s"),
             fmt("%.2f GB", residentGB() - before), small8 ? "<= 1.3 GB" : "(no target)");
        model.reset();
        if (keep.empty()) fs::remove_all(folder);
    }
    if (std::find(models.begin(), models.end(), "1.7B-8bit") == models.end())
        line("[1.7B-8bit] recognition", "not measured in this run (see --help)", "<= 0.8 s at 8 threads");
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "talvora-bench-asr: %s\n", e.what());
        return 1;
    }
}
