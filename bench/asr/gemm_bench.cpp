// The many-input matrix product alone, on the shapes of the 0.6B model's prompt pass and encoder:
// GFLOP/s on one thread and on a pool of every core, for 8-bit affine and bf16 weights read from
// memory (not from cache).
//   talvora-bench-gemm [seconds per shape] [only the shapes whose name contains this]
#include "asr/LinearWeight.h"
#include "asr/ThreadPool.h"
#include "asr/kernels/Kernels.h"

#include <immintrin.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

using namespace talvora::asr;

namespace {

struct Shape {
    const char* name;
    LinearWeight::Kind kind;
    int rows, cols, n;
    int bits = 8; // of quantized weights
};

struct Stored {
    std::vector<uint8_t> data, scales, biases;
    LinearWeight w;
};

Stored makeWeight(const Shape& s, std::mt19937& rng) {
    Stored st;
    const bool q = s.kind == LinearWeight::Kind::quantized;
    st.data.resize(static_cast<size_t>(s.rows) * s.cols * (q ? s.bits : 16) / 8);
    for (auto& b : st.data) b = static_cast<uint8_t>(rng());
    if (!q) // keep bf16 values finite: clear the top exponent bit of every high byte
        for (size_t i = 1; i < st.data.size(); i += 2) st.data[i] &= 0xBF;
    const size_t groups = q ? static_cast<size_t>(s.rows) * (s.cols / 64) : 0;
    st.scales.assign(groups * 2, 0x3C);
    st.biases.assign(groups * 2, 0xBC);
    st.w = LinearWeight::view(s.kind, s.rows, s.cols, q ? s.bits : 16, q ? 64 : 0, st.data.data(), st.scales.data(),
                              st.biases.data());
    return st;
}

// Seconds of CPU time of the calling thread: on a machine shared with other work, the one-thread
// figures count only the time this thread ran, not the time it waited for a core.
double threadSeconds() {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

// fp32 multiply-add peak of one thread with the FMAs of the kernel family in use: 24 independent
// chains of 512-bit FMAs, or 12 of 256-bit ones on the AVX2 family.
__attribute__((target("avx512f"))) float fmaChains512(long iterations) {
    __m512 a[24];
    for (int i = 0; i < 24; ++i) a[i] = _mm512_set1_ps(0.001f * i);
    __m512 x = _mm512_set1_ps(0.999f), y = _mm512_set1_ps(1e-4f);
    for (long it = 0; it < iterations; ++it) {
#pragma GCC unroll 24
        for (int i = 0; i < 24; ++i) a[i] = _mm512_fmadd_ps(a[i], x, y);
        __asm__ volatile("" : "+v"(x));
    }
    float sink = 0;
    for (auto& v : a) sink += _mm512_reduce_add_ps(v);
    return sink;
}
__attribute__((target("avx2,fma"))) float fmaChains256(long iterations) {
    __m256 a[12];
    for (int i = 0; i < 12; ++i) a[i] = _mm256_set1_ps(0.001f * i);
    __m256 x = _mm256_set1_ps(0.999f), y = _mm256_set1_ps(1e-4f);
    for (long it = 0; it < iterations; ++it) {
#pragma GCC unroll 12
        for (int i = 0; i < 12; ++i) a[i] = _mm256_fmadd_ps(a[i], x, y);
        __asm__ volatile("" : "+x"(x));
    }
    // Every chain reaches the result, or the compiler drops the ones that do not.
    __m256 sum = a[0];
    for (int i = 1; i < 12; ++i) sum = _mm256_add_ps(sum, a[i]);
    alignas(32) float v[8];
    _mm256_store_ps(v, sum);
    return v[0];
}
double peakGflops() {
    const bool wide = kernelFamily() == "avx512";
    const long iterations = 2'000'000;
    double best = 0;
    for (int rep = 0; rep < 5; ++rep) {
        const double t = threadSeconds();
        const float sink = wide ? fmaChains512(iterations) : fmaChains256(iterations);
        if (sink == 12345.0f) std::puts("");
        best = std::max(best, iterations * (wide ? 24.0 * 32 : 12.0 * 16) / (threadSeconds() - t) / 1e9);
    }
    return best;
}

double seconds(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

} // namespace

int main(int argc, char** argv) {
    const double budget = argc > 1 ? std::atof(argv[1]) : 0.3;
    const char* only = argc > 2 ? argv[2] : "";
    const auto Q = LinearWeight::Kind::quantized, B = LinearWeight::Kind::bf16;
    const Shape shapes[] = {
        {"prompt q/k/v-like 1024x1024", Q, 1024, 1024, 145}, {"prompt gate 3072x1024", Q, 3072, 1024, 145},
        {"prompt down 1024x3072", Q, 1024, 3072, 145},       {"encoder fc1 3584x896", B, 3584, 896, 130},
        {"encoder fc2 896x3584", B, 896, 3584, 130},         {"encoder conv 480x4320", B, 480, 4320, 8000},
        {"prompt 4-bit gate 3072x1024", Q, 3072, 1024, 145, 4},
    };
    const double peak = peakGflops();
    std::printf("kernels %s, fp32 FMA peak of one thread: %.0f GFLOP/s (CPU time)\n", kernelFamily().c_str(), peak);
    std::mt19937 rng(1);
    ThreadPool one(1);
    ThreadPool all;
    for (const Shape& s : shapes) {
        if (!std::strstr(s.name, only)) continue;
        // Copies enough to overflow the last-level cache, taken in turn: the weights come from
        // memory as in a recognition, where each is read once per pass.
        Stored st = makeWeight(s, rng);
        const size_t copies = std::max<size_t>(1, (96u << 20) / st.data.size());
        std::vector<Stored> cold(copies, st);
        for (auto& c : cold)
            c.w = LinearWeight::view(s.kind, s.rows, s.cols, st.w.bits(), st.w.groupSize(), c.data.data(),
                                     c.scales.data(), c.biases.data());
        size_t turn = 0;
        std::vector<float> X(static_cast<size_t>(s.n) * s.cols), Y(static_cast<size_t>(s.n) * s.rows);
        std::uniform_real_distribution<float> u(-1, 1);
        for (auto& v : X) v = u(rng);
        const double flops = 2.0 * s.rows * s.cols * s.n;
        for (ThreadPool* pool : {&one, &all}) {
            matmul(st.w, X.data(), s.n, Y.data(), *pool); // warm-up
            double best = 1e9;
            const auto start = std::chrono::steady_clock::now();
            int reps = 0;
            do {
                const auto t = std::chrono::steady_clock::now();
                const double cpu = threadSeconds();
                matmul(cold[turn++ % copies].w, X.data(), s.n, Y.data(), *pool);
                best = std::min(best, pool == &one ? threadSeconds() - cpu : seconds(t));
                ++reps;
            } while (seconds(start) < budget * (pool == &one ? 1 : 0.5) || reps < 3);
            std::printf("%-30s %u thread(s) %7.1f GFLOP/s  %s  (%d runs)", s.name, pool->size(), flops / best / 1e9,
                        productArithmetic(st.w), reps);
            // Against the peak measured again beside the runs: on a shared machine it moves.
            if (pool == &one) std::printf("  %.2f of the peak", flops / best / 1e9 / std::max(peak, peakGflops()));
            std::printf("\n");
        }
    }
}
